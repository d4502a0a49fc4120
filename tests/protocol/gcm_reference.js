#!/usr/bin/env node
// Computes AES-256-GCM from its definition (GHASH over GF(2^128), pre-counter block, CTR) using
// only the raw AES block function, so the vectors in tst_envelope.cpp do not rest on the same
// GCM code that the library uses. Each result is also checked against node's own aes-256-gcm.
// Run: node tests/protocol/gcm_reference.js
'use strict';
const crypto = require('crypto');

function aesBlock(key, block) {
    const c = crypto.createCipheriv('aes-256-ecb', key, null);
    c.setAutoPadding(false);
    return Buffer.concat([c.update(block), c.final()]);
}

const toBig = (buf) => BigInt('0x' + (buf.length ? buf.toString('hex') : '0'));
const fromBig = (n) => Buffer.from(n.toString(16).padStart(32, '0'), 'hex');

function gfMul(x, y) {
    const r = 0xe1n << 120n;
    let z = 0n;
    let v = y;
    for (let i = 127n; i >= 0n; i--) {
        if ((x >> i) & 1n) z ^= v;
        v = v & 1n ? (v >> 1n) ^ r : v >> 1n;
    }
    return z;
}

function ghash(h, aad, data) {
    const pad = (b) => Buffer.concat([b, Buffer.alloc((16 - (b.length % 16)) % 16)]);
    const lengths = Buffer.alloc(16);
    lengths.writeBigUInt64BE(BigInt(aad.length) * 8n, 0);
    lengths.writeBigUInt64BE(BigInt(data.length) * 8n, 8);
    const all = Buffer.concat([pad(aad), pad(data), lengths]);
    let y = 0n;
    for (let i = 0; i < all.length; i += 16) y = gfMul(y ^ toBig(all.subarray(i, i + 16)), h);
    return y;
}

function gcm(key, iv, plaintext, aad = Buffer.alloc(0)) {
    const h = toBig(aesBlock(key, Buffer.alloc(16)));
    const j0 = iv.length === 12 ? Buffer.concat([iv, Buffer.from([0, 0, 0, 1])]) : fromBig(ghash(h, Buffer.alloc(0), iv));
    const counter = Buffer.from(j0);
    const out = Buffer.alloc(plaintext.length);
    for (let i = 0; i < plaintext.length; i += 16) {
        counter.writeUInt32BE((counter.readUInt32BE(12) + 1) >>> 0, 12);
        const stream = aesBlock(key, counter);
        for (let k = 0; k < 16 && i + k < plaintext.length; k++) out[i + k] = plaintext[i + k] ^ stream[k];
    }
    const tag = fromBig(ghash(h, aad, out) ^ toBig(aesBlock(key, j0)));
    return { ciphertext: out, tag };
}

function viaNode(key, iv, plaintext, aad) {
    const c = crypto.createCipheriv('aes-256-gcm', key, iv);
    if (aad) c.setAAD(aad);
    const ciphertext = Buffer.concat([c.update(plaintext), c.final()]);
    return { ciphertext, tag: c.getAuthTag() };
}

const hex = (s) => Buffer.from(s, 'hex');
const paperKey = hex('feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308');
const paperPlain = hex(
    'd9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72' +
        '1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255');
const paperAad = hex('feedfacedeadbeeffeedfacedeadbeefabaddad2');
const paperIv60 = hex(
    '9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728' +
        'c3c0c95156809539fcf0e2429a6b525416aedbf5a0de6a57a637b39b');

// The published test cases 17 and 18 (with AAD, IVs of 8 and 60 bytes) check the reference itself.
const published = [
    { iv: hex('cafebabefacedbad'), tag: '3a337dbf46a792c45e454913fe2ea8f2' },
    { iv: paperIv60, tag: 'a44a8266ee1c8eb0c8b5d4cf5ae9f19a' },
];
for (const p of published) {
    const r = gcm(paperKey, p.iv, paperPlain.subarray(0, 60), paperAad);
    if (r.tag.toString('hex') !== p.tag) throw new Error('reference disagrees with a published case');
}

const cases = [
    { name: '16-byte IV, empty', key: Buffer.alloc(32), iv: Buffer.alloc(16), plaintext: Buffer.alloc(0) },
    { name: '16-byte IV, one block', key: Buffer.alloc(32), iv: hex('000102030405060708090a0b0c0d0e0f'), plaintext: Buffer.alloc(16) },
    { name: '16-byte IV, 64 bytes', key: paperKey, iv: hex('cafebabefacedbaddecaf888feedface'), plaintext: paperPlain },
    { name: '16-byte IV, 60 bytes', key: paperKey, iv: hex('cafebabefacedbaddecaf888feedface'), plaintext: paperPlain.subarray(0, 60) },
    { name: '8-byte IV', key: paperKey, iv: hex('cafebabefacedbad'), plaintext: paperPlain.subarray(0, 60) },
    { name: '60-byte IV', key: paperKey, iv: paperIv60, plaintext: paperPlain.subarray(0, 60) },
    { name: '1-byte IV', key: paperKey, iv: hex('ca'), plaintext: paperPlain.subarray(0, 17) },
];
for (const c of cases) {
    const r = gcm(c.key, c.iv, c.plaintext);
    const n = viaNode(c.key, c.iv, c.plaintext);
    if (!r.ciphertext.equals(n.ciphertext) || !r.tag.equals(n.tag)) throw new Error('node disagrees: ' + c.name);
    console.log(JSON.stringify({
        name: c.name, key: c.key.toString('hex'), iv: c.iv.toString('hex'), plaintext: c.plaintext.toString('hex'),
        ciphertext: r.ciphertext.toString('hex'), tag: r.tag.toString('hex'),
    }));
}
