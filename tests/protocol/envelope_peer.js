#!/usr/bin/env node
// The other side of the envelope exchange, written against node's crypto module only.
// Reads one JSON request from stdin:
//   {"op": "open", "form": "sent"|"received", "key": <Base64>, "envelope": {...}}
//     -> writes the opened object as JSON text
//   {"op": "seal", "form": "sent"|"received", "key": <Base64>, "object": {...}}
//     -> writes the envelope as JSON text, sealed with a fresh 16-byte IV
// Any failure exits non-zero with a reason on stderr.
'use strict';
const crypto = require('crypto');
const fs = require('fs');

function fail(reason) {
    process.stderr.write(reason + '\n');
    process.exit(1);
}

function open(key, form, envelope) {
    const iv = Buffer.from(envelope.iv, 'base64');
    const ciphertext = Buffer.from(envelope.ciphertext, 'base64');
    const tag = form === 'sent' ? Buffer.from(envelope.tag, 'base64') : Buffer.from(envelope.tag.data);
    if (iv.length !== 16) fail('expected a 16-byte IV, got ' + iv.length);
    if (tag.length !== 16) fail('expected a 16-byte tag, got ' + tag.length);
    const decipher = crypto.createDecipheriv('aes-256-gcm', key, iv, { authTagLength: 16 });
    decipher.setAuthTag(tag);
    const plaintext = Buffer.concat([decipher.update(ciphertext), decipher.final()]);
    // fatal: invalid UTF-8 is an error here, not a replacement character.
    const text = new TextDecoder('utf-8', { fatal: true }).decode(plaintext);
    const object = JSON.parse(text);
    if (object === null || typeof object !== 'object' || Array.isArray(object)) fail('plaintext is not an object');
    return object;
}

function seal(key, form, object) {
    const iv = crypto.randomBytes(16);
    const cipher = crypto.createCipheriv('aes-256-gcm', key, iv, { authTagLength: 16 });
    const ciphertext = Buffer.concat([cipher.update(JSON.stringify(object), 'utf8'), cipher.final()]);
    const tag = cipher.getAuthTag();
    return {
        ciphertext: ciphertext.toString('base64'),
        iv: iv.toString('base64'),
        // The received form: a byte list under "data", next to a member the opener must ignore.
        tag: form === 'sent' ? tag.toString('base64') : { type: 'Buffer', data: Array.from(tag) },
    };
}

try {
    const request = JSON.parse(fs.readFileSync(0, 'utf8'));
    const key = Buffer.from(request.key, 'base64');
    if (key.length !== 32) fail('key is not 32 bytes');
    const result = request.op === 'open' ? open(key, request.form, request.envelope)
        : request.op === 'seal' ? seal(key, request.form, request.object)
        : fail('unknown op');
    process.stdout.write(JSON.stringify(result));
} catch (e) {
    fail(e.message);
}
