#!/usr/bin/env node
// A client for tessaly-service in another language that shares no code with ours, using node's
// built-in modules only: the sealed envelope, the form-encoded request bodies, the request headers,
// the REST endpoints and the live channel (a small WebSocket client on `net`).
//
// Usage: node wire_client.js PATH/TO/tessaly-service
// Starts the service on a free loopback port with a fresh data folder and transport key, walks the
// endpoints as two users, prints one line per check and exits 0 only when every check passed.
// The service is stopped and the temporary folder removed in every case.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');

const STEP_TIMEOUT_MS = 30000;

class CheckFailed extends Error {}

let passed = 0;

function check(name, condition, detail) {
    if (!condition) {
        console.log(`FAIL ${name}`);
        if (detail !== undefined)
            console.log(`     ${typeof detail === 'string' ? detail : JSON.stringify(detail)}`);
        throw new CheckFailed(name);
    }
    passed += 1;
    console.log(`ok   ${name}`);
}

// What went out and what came back, for a failing check's message. Secrets are the test's own
// throwaway values, so showing the opened answer is fine here.
function exchange(res) {
    return `${res.method} /${res.path} -> ${res.status} ${JSON.stringify(res.data)}`;
}

function withTimeout(promise, ms, what) {
    let timer;
    const timeout = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
    });
    return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// ---------------------------------------------------------------------------------------------
// Envelope: AES-256-GCM, 16-byte IV, 16-byte tag, no additional data.

function seal(key, object) {
    const iv = crypto.randomBytes(16);
    const cipher = crypto.createCipheriv('aes-256-gcm', key, iv, { authTagLength: 16 });
    const ciphertext = Buffer.concat([cipher.update(JSON.stringify(object), 'utf8'), cipher.final()]);
    return {
        ciphertext: ciphertext.toString('base64'),
        iv: iv.toString('base64'),
        tag: cipher.getAuthTag().toString('base64'),
    };
}

// Strict Base64 (standard alphabet, "=" padding): node's decoder silently skips bad characters.
function fromBase64(text, what) {
    if (
        typeof text !== 'string' ||
        !/^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/.test(text)
    ) {
        throw new Error(`${what} is not Base64 text`);
    }
    return Buffer.from(text, 'base64');
}

// Opens the received form: tag as {"data": [byte, ...]}.
function open(key, envelope) {
    if (envelope === null || typeof envelope !== 'object' || Array.isArray(envelope))
        throw new Error('envelope is not an object');
    const ciphertext = fromBase64(envelope.ciphertext, 'ciphertext');
    const iv = fromBase64(envelope.iv, 'iv');
    const tagBytes = envelope.tag && envelope.tag.data;
    if (
        !Array.isArray(tagBytes) ||
        tagBytes.length !== 16 ||
        !tagBytes.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)
    ) {
        throw new Error('tag.data is not a list of 16 byte values');
    }
    const decipher = crypto.createDecipheriv('aes-256-gcm', key, iv, { authTagLength: 16 });
    decipher.setAuthTag(Buffer.from(tagBytes));
    const plaintext = Buffer.concat([decipher.update(ciphertext), decipher.final()]);
    const object = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(plaintext));
    if (object === null || typeof object !== 'object' || Array.isArray(object))
        throw new Error('plaintext is not a JSON object');
    return object;
}

// ---------------------------------------------------------------------------------------------
// REST: one connection per call, headers in the documented order, sealed form bodies.

class Client {
    constructor(base, key, deviceHash) {
        this.base = base;
        this.key = key;
        this.deviceHash = deviceHash;
        this.locale = 'en_US';
        this.token = '';
    }

    get(p) {
        return this.send('GET', p, undefined, true);
    }
    post(p, body, addAuthToken = false) {
        return this.send('POST', p, body, addAuthToken);
    }
    put(p, body) {
        return this.send('PUT', p, body, true);
    }
    patch(p, body) {
        return this.send('PATCH', p, body, true);
    }
    delete(p) {
        return this.send('DELETE', p, undefined, true);
    }

    send(method, p, body, withToken) {
        const headers = { 'X-User-Locale': this.locale, 'X-Device-ID-HASH': this.deviceHash };
        if (withToken) headers.Authorization = `Bearer ${this.token}`;
        let payload;
        if (body !== undefined) {
            const envelope = seal(this.key, body);
            // URLSearchParams form-encodes "+", "/" and "=" as %2B, %2F and %3D.
            payload = Buffer.from(
                new URLSearchParams([
                    ['ciphertext', envelope.ciphertext],
                    ['iv', envelope.iv],
                    ['tag', envelope.tag],
                ]).toString(),
                'utf8',
            );
            headers['Content-Type'] = 'application/x-www-form-urlencoded; charset=utf-8';
            headers['Content-Length'] = payload.length;
        }
        const url = new URL(`${this.base}/${p}`);
        const request = new Promise((resolve, reject) => {
            const req = http.request(
                {
                    host: url.hostname,
                    port: url.port,
                    path: url.pathname + url.search,
                    method,
                    headers,
                    agent: false,
                },
                (res) => {
                    const chunks = [];
                    res.on('data', (c) => chunks.push(c));
                    res.on('end', () =>
                        resolve({
                            status: res.statusCode,
                            headers: res.headers,
                            body: Buffer.concat(chunks),
                        }),
                    );
                    res.on('error', reject);
                },
            );
            req.on('error', reject);
            req.end(payload);
        });
        return withTimeout(request, STEP_TIMEOUT_MS, `${method} /${p}`).then((raw) =>
            this.read(method, p, raw),
        );
    }

    // Decodes with the answer's charset (Latin-1 when none), takes `encrypted` or the object itself
    // as the envelope and opens it. `sealed` tells whether that worked; `data` is what was opened.
    read(method, p, raw) {
        const res = {
            method,
            path: p,
            status: raw.status,
            sealed: false,
            wrapped: false,
            data: null,
            error: '',
        };
        const match = /charset=([^;]+)/i.exec(raw.headers['content-type'] || '');
        const charset = match ? match[1].trim().replace(/^"|"$/g, '').toLowerCase() : 'latin1';
        try {
            const text = new TextDecoder(charset === 'iso-8859-1' ? 'latin1' : charset).decode(raw.body);
            const parsed = JSON.parse(text);
            if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) {
                res.data = parsed;
                res.error = 'answer is not a JSON object';
                return res;
            }
            res.wrapped = Object.prototype.hasOwnProperty.call(parsed, 'encrypted');
            res.data = open(this.key, res.wrapped ? parsed.encrypted : parsed);
            res.sealed = true;
        } catch (e) {
            res.error = `${e.message}; body: ${raw.body.toString('latin1').slice(0, 200)}`;
        }
        return res;
    }
}

// Every answer, refusals included, arrives as {"encrypted": envelope}.
function checkAnswer(name, res, status) {
    check(
        name,
        res.sealed && res.wrapped && res.status === status,
        `expected a sealed ${status} under "encrypted"; ${exchange(res)} ${res.error}`,
    );
}

function seg(text) {
    return encodeURIComponent(text);
}

// ---------------------------------------------------------------------------------------------
// Live channel: a receive-only WebSocket client. Server frames arrive unmasked; the client's only
// frames (the close answer and pongs) are masked as every client frame must be.

class LiveChannel {
    constructor(key) {
        this.key = key;
        this.events = [];
        this.waiters = [];
        this.closed = false;
        this.closeAnswered = false;
        this.buffer = Buffer.alloc(0);
        this.fragments = [];
        this.problems = [];
        this.lengthForms = new Set(); // 7, 16 or 64: which payload length encodings arrived
        this.largestFragments = 0; // frames of the most fragmented message
    }

    connect(host, port, p, headers) {
        const secKey = crypto.randomBytes(16).toString('base64');
        const expectedAccept = crypto
            .createHash('sha1')
            .update(secKey + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')
            .digest('base64');
        const lines = [
            `GET /${p} HTTP/1.1`,
            `Host: ${host}:${port}`,
            'Upgrade: websocket',
            'Connection: Upgrade',
            `Sec-WebSocket-Key: ${secKey}`,
            'Sec-WebSocket-Version: 13',
            ...Object.entries(headers).map(([k, v]) => `${k}: ${v}`),
            '',
            '',
        ];
        return withTimeout(
            new Promise((resolve, reject) => {
                const socket = net.connect({ host, port });
                this.socket = socket;
                let head = Buffer.alloc(0);
                let upgraded = false;
                socket.on('connect', () => socket.write(lines.join('\r\n')));
                socket.on('data', (chunk) => {
                    if (upgraded) {
                        this.feed(chunk);
                        return;
                    }
                    head = Buffer.concat([head, chunk]);
                    const end = head.indexOf('\r\n\r\n');
                    if (end < 0) return;
                    const response = head.subarray(0, end).toString('latin1').split('\r\n');
                    const status = Number((/^HTTP\/1\.1 (\d{3})/.exec(response[0]) || [])[1]);
                    const fields = {};
                    for (const line of response.slice(1)) {
                        const colon = line.indexOf(':');
                        if (colon > 0)
                            fields[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
                    }
                    if (status !== 101) {
                        socket.destroy();
                        resolve({ upgraded: false, status });
                        return;
                    }
                    if (fields['sec-websocket-accept'] !== expectedAccept) {
                        socket.destroy();
                        reject(
                            new Error(
                                `handshake answered a wrong Sec-WebSocket-Accept: ${fields['sec-websocket-accept']}`,
                            ),
                        );
                        return;
                    }
                    upgraded = true;
                    resolve({ upgraded: true, status });
                    const rest = head.subarray(end + 4);
                    if (rest.length) this.feed(rest);
                });
                socket.on('close', () => {
                    this.closed = true;
                    this.wake();
                    if (!upgraded) resolve({ upgraded: false, status: 0 });
                });
                socket.on('error', (e) => {
                    if (!upgraded) reject(e);
                });
            }),
            STEP_TIMEOUT_MS,
            `live channel /${p}`,
        );
    }

    feed(chunk) {
        this.buffer = Buffer.concat([this.buffer, chunk]);
        for (;;) {
            if (this.buffer.length < 2) return;
            const b0 = this.buffer[0];
            const b1 = this.buffer[1];
            const fin = (b0 & 0x80) !== 0;
            const opcode = b0 & 0x0f;
            const masked = (b1 & 0x80) !== 0;
            let length = b1 & 0x7f;
            let offset = 2;
            let form = 7;
            if (length === 126) {
                form = 16;
                if (this.buffer.length < 4) return;
                length = this.buffer.readUInt16BE(2);
                offset = 4;
            } else if (length === 127) {
                form = 64;
                if (this.buffer.length < 10) return;
                const big = this.buffer.readBigUInt64BE(2);
                if (big > BigInt(Number.MAX_SAFE_INTEGER)) {
                    this.problems.push('frame length beyond 2^53');
                    this.socket.destroy();
                    return;
                }
                length = Number(big);
                offset = 10;
            }
            let mask = null;
            if (masked) {
                if (this.buffer.length < offset + 4) return;
                mask = this.buffer.subarray(offset, offset + 4);
                offset += 4;
                this.problems.push('server frame is masked');
            }
            if (this.buffer.length < offset + length) return;
            const payload = Buffer.from(this.buffer.subarray(offset, offset + length));
            this.buffer = this.buffer.subarray(offset + length);
            this.lengthForms.add(form);
            if (mask) for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i % 4];
            this.frame(fin, opcode, payload);
        }
    }

    frame(fin, opcode, payload) {
        if (opcode === 0x8) {
            // Echo the status code (if any) back, masked, then let the server close the TCP side.
            this.sendFrame(0x8, payload.subarray(0, Math.min(payload.length, 2)));
            this.closeAnswered = true;
            this.closeCode = payload.length >= 2 ? payload.readUInt16BE(0) : null;
            return;
        }
        if (opcode === 0x9) {
            this.sendFrame(0xa, payload);
            return;
        }
        if (opcode === 0xa) return;
        if (opcode === 0x1 || opcode === 0x0) {
            this.fragments.push(payload);
            if (!fin) return;
            this.largestFragments = Math.max(this.largestFragments, this.fragments.length);
            const text = Buffer.concat(this.fragments).toString('utf8');
            this.fragments = [];
            this.message(text);
            return;
        }
        this.problems.push(`unexpected opcode ${opcode}`);
    }

    message(text) {
        try {
            const outer = JSON.parse(text);
            if (!outer || typeof outer.encrypted !== 'object') throw new Error('no "encrypted" object');
            const event = open(this.key, outer.encrypted);
            if (!event.data || typeof event.data !== 'object') throw new Error('no "data" object');
            this.events.push({ name: String(event.event).toLowerCase(), data: event.data });
        } catch (e) {
            this.problems.push(`dropped message: ${e.message}`);
        }
        this.wake();
    }

    sendFrame(opcode, payload) {
        if (this.socket.destroyed) return;
        const mask = crypto.randomBytes(4);
        const masked = Buffer.from(payload);
        for (let i = 0; i < masked.length; i++) masked[i] ^= mask[i % 4];
        this.socket.write(Buffer.concat([Buffer.from([0x80 | opcode, 0x80 | masked.length]), mask, masked]));
    }

    wake() {
        const waiters = this.waiters;
        this.waiters = [];
        for (const w of waiters) w();
    }

    // Resolves with the next event not yet taken, or null when the channel closed first.
    next(what) {
        return withTimeout(
            new Promise((resolve) => {
                const poll = () => {
                    if (this.events.length) resolve(this.events.shift());
                    else if (this.closed) resolve(null);
                    else this.waiters.push(poll);
                };
                poll();
            }),
            STEP_TIMEOUT_MS,
            what,
        );
    }

    waitClosed(what) {
        return withTimeout(
            new Promise((resolve) => {
                const poll = () => (this.closed ? resolve() : this.waiters.push(poll));
                poll();
            }),
            STEP_TIMEOUT_MS,
            what,
        );
    }

    destroy() {
        if (this.socket) this.socket.destroy();
    }
}

// The frame reader on hand-made server frames: a 64-bit length, a fragmented message, a ping in
// between and a close, which must be answered with a masked close frame.
function frameReaderSelfCheck(key) {
    const channel = new LiveChannel(key);
    const sent = [];
    channel.socket = { destroyed: false, write: (b) => sent.push(Buffer.from(b)), destroy() {} };
    const frame = (fin, opcode, payload) => {
        const n = payload.length;
        const head =
            n < 126
                ? Buffer.from([(fin ? 0x80 : 0) | opcode, n])
                : n < 65536
                  ? Buffer.from([(fin ? 0x80 : 0) | opcode, 126, n >> 8, n & 0xff])
                  : Buffer.concat([
                        Buffer.from([(fin ? 0x80 : 0) | opcode, 127]),
                        (() => {
                            const b = Buffer.alloc(8);
                            b.writeBigUInt64BE(BigInt(n));
                            return b;
                        })(),
                    ]);
        return Buffer.concat([head, payload]);
    };
    const envelope = (object) => {
        const e = seal(key, object);
        return Buffer.from(
            JSON.stringify({ encrypted: { ...e, tag: { data: [...Buffer.from(e.tag, 'base64')] } } }),
        );
    };
    const big = envelope({ event: 'Entry-Add', data: { notes: 'ü'.repeat(50000) } });
    const small = envelope({ event: 'name', data: { name: 'x' } });
    const stream = Buffer.concat([
        frame(true, 1, big),
        frame(false, 1, small.subarray(0, 10)),
        frame(true, 9, Buffer.from('hi')),
        frame(true, 0, small.subarray(10)),
        frame(true, 8, Buffer.from([0x03, 0xe8])),
    ]);
    // Fed in uneven pieces, as TCP may deliver them.
    for (let i = 0; i < stream.length; i += 7919) channel.feed(stream.subarray(i, i + 7919));
    const answers = sent.map((b) => ({ opcode: b[0] & 0x0f, masked: (b[1] & 0x80) !== 0 }));
    return (
        channel.lengthForms.has(64) &&
        channel.events.length === 2 &&
        channel.events[0].name === 'entry-add' &&
        channel.events[0].data.notes === 'ü'.repeat(50000) &&
        channel.events[1].name === 'name' &&
        channel.closeAnswered &&
        channel.closeCode === 1000 &&
        channel.problems.length === 0 &&
        answers.length === 2 &&
        answers[0].opcode === 0xa &&
        answers[1].opcode === 0x8 &&
        answers.every((a) => a.masked)
    );
}

// ---------------------------------------------------------------------------------------------
// The service process.

function startService(binary, dir, keyFile) {
    const child = spawn(
        binary,
        ['--listen', '127.0.0.1:0', '--data', path.join(dir, 'data'), '--transport-key-file', keyFile],
        { stdio: ['ignore', 'pipe', 'pipe'] },
    );
    const log = { out: '', err: '' };
    child.stderr.on('data', (c) => {
        log.err += c.toString('utf8');
    });
    const listening = new Promise((resolve, reject) => {
        child.stdout.on('data', (c) => {
            log.out += c.toString('utf8');
            const m = /listening on (\S+):(\d+)/.exec(log.out);
            if (m) resolve({ host: m[1], port: Number(m[2]) });
        });
        child.on('error', reject);
        child.on('exit', (code, signal) =>
            reject(new Error(`service exited early (${code ?? signal}): ${log.err.trim()}`)),
        );
    });
    return { child, log, listening: withTimeout(listening, STEP_TIMEOUT_MS, 'service start') };
}

function stopService(child) {
    if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
    return new Promise((resolve) => {
        const force = setTimeout(() => child.kill('SIGKILL'), 10000);
        child.on('exit', () => {
            clearTimeout(force);
            resolve();
        });
        child.kill('SIGTERM');
    });
}

// ---------------------------------------------------------------------------------------------
// The walk.

function deviceHash() {
    return crypto.createHash('sha256').update(crypto.randomUUID()).digest('hex');
}

async function walk(base, key, host, port, secrets) {
    const owner = new Client(base, key, deviceHash());
    const member = new Client(base, key, deviceHash());
    const ownerEmail = `owner-${crypto.randomBytes(4).toString('hex')}@example.org`;
    const memberEmail = `member-${crypto.randomBytes(4).toString('hex')}@example.org`;
    // Passwords with non-ASCII letters and the Base64 characters "+/=" must come through sealed.
    const ownerPassword = 'Pässwört+/=1';
    const memberPassword = 'zweites Kennwort 🔑';
    secrets.push(ownerPassword, memberPassword);

    // Accounts and sessions.
    let res = await owner.post('auth/register', {
        email: ownerEmail,
        password: ownerPassword,
        passwordRepeat: ownerPassword,
    });
    checkAnswer('register answers a sealed 201', res, 201);
    check(
        'register answers a token and the user',
        typeof res.data.token === 'string' &&
            res.data.token.length > 0 &&
            res.data.user &&
            typeof res.data.user.id === 'string' &&
            res.data.user.email === ownerEmail &&
            Number.isInteger(res.data.user.createdAt),
        exchange(res),
    );
    const ownerUser = res.data.user;
    secrets.push(res.data.token);

    res = await owner.post('auth/login', { email: ownerEmail, password: 'not the password' });
    checkAnswer('login with a wrong password is refused, sealed', res, res.status >= 400 ? res.status : -1);
    check(
        'the wrong-password refusal names the password field, without a token',
        res.data.target === 'password' &&
            typeof res.data.message === 'string' &&
            res.data.message.length > 0 &&
            res.data.token === undefined,
        exchange(res),
    );
    const englishMessage = res.data.message;

    owner.locale = 'DE_de';
    res = await owner.post('auth/login', { email: ownerEmail, password: 'not the password' });
    owner.locale = 'en_US';
    check(
        'a German-locale refusal has the same status and target and another message',
        res.sealed &&
            res.data.target === 'password' &&
            typeof res.data.message === 'string' &&
            res.data.message.length > 0 &&
            res.data.message !== englishMessage,
        `English: ${JSON.stringify(englishMessage)}; ${exchange(res)}`,
    );

    res = await owner.post('auth/login', { email: ownerEmail, password: ownerPassword });
    checkAnswer('login answers a sealed 200', res, 200);
    check(
        'login answers a token and the same user',
        typeof res.data.token === 'string' &&
            res.data.token.length > 0 &&
            res.data.user &&
            res.data.user.id === ownerUser.id &&
            res.data.user.email === ownerEmail,
        exchange(res),
    );
    owner.token = res.data.token;
    secrets.push(owner.token);

    res = await owner.get('auth/check');
    checkAnswer('auth/check answers a sealed 200', res, 200);
    check(
        'auth/check names the signed-in user',
        res.data.user && res.data.user.id === ownerUser.id && res.data.user.email === ownerEmail,
        exchange(res),
    );

    // Vaults.
    // Icon names come from the fixed list of ten vault icons.
    const vaultName = 'Familie Müller 👪';
    res = await owner.post('vaults/create', { name: vaultName, icon: 'home', password: '' }, true);
    check(
        'vaults/create refuses an icon name outside the list, naming the icon field',
        res.sealed &&
            res.status === 400 &&
            res.data.target === 'icon' &&
            typeof res.data.message === 'string',
        exchange(res),
    );
    res = await owner.post('vaults/create', { name: vaultName, icon: 'work_outline', password: '' }, true);
    checkAnswer('vaults/create answers a sealed 201', res, 201);
    check(
        'the created vault has an id and the name',
        typeof res.data.id === 'string' && res.data.id.length > 0 && res.data.name === vaultName,
        exchange(res),
    );
    const vault = res.data;

    res = await owner.get('vaults');
    checkAnswer('vaults answers a sealed 200', res, 200);
    check(
        'vaults lists the created vault among the own vaults',
        Array.isArray(res.data.vaults) &&
            res.data.vaults.some((v) => v.id === vault.id && v.name === vaultName) &&
            Array.isArray(res.data.vault_shares),
        exchange(res),
    );

    // Entries.
    const entryBody = {
        name: 'Bücherei Straße',
        username: 'jürgen@example.org',
        password: 'grün+/=😀 äöüß',
        url: 'https://bücher.example/ä?x=1&y=2',
        notes: 'Öffnungszeiten: Mo–Fr 🕘\nzweite Zeile',
    };
    secrets.push(entryBody.password);
    res = await owner.post(`vaults/${seg(vault.id)}/add`, entryBody, true);
    checkAnswer('adding an entry answers a sealed 201', res, 201);
    check(
        'the created entry carries every text unchanged (umlauts, emoji)',
        typeof res.data.id === 'string' && Object.keys(entryBody).every((k) => res.data[k] === entryBody[k]),
        exchange(res),
    );
    const entry = res.data;

    res = await owner.patch(`vaults/${seg(vault.id)}/${seg(entry.id)}`, {
        name: '',
        username: '',
        password: 'neu 🔒',
        url: '',
        notes: '%remove%',
    });
    secrets.push('neu 🔒');
    checkAnswer('patching an entry answers a sealed 200', res, 200);
    check(
        'patch: empty texts keep name, user name and URL; the new password is taken',
        res.data.name === entryBody.name &&
            res.data.username === entryBody.username &&
            res.data.url === entryBody.url &&
            res.data.password === 'neu 🔒',
        exchange(res),
    );
    check(
        'patch: "%remove%" empties the notes',
        res.data.notes === undefined || res.data.notes === null || res.data.notes === '',
        exchange(res),
    );

    res = await owner.get('vaults');
    const listed = Array.isArray(res.data.vaults) && res.data.vaults.find((v) => v.id === vault.id);
    check(
        'vaults shows the entry as changed',
        JSON.stringify(listed || {}).includes(JSON.stringify('neu 🔒')) &&
            !JSON.stringify(listed).includes('Öffnungszeiten'),
        exchange(res),
    );

    // Sharing and joining.
    res = await owner.put(`vaults/${seg(vault.id)}/share`, { share: true });
    checkAnswer('switching sharing on answers a sealed 200', res, 200);
    check(
        'the sharing state is on with a share password and its expiry',
        res.data.share === true &&
            res.data.code &&
            typeof res.data.code.value === 'string' &&
            res.data.code.value.length > 0 &&
            Number.isInteger(res.data.code.expire) &&
            res.data.code.expire > Date.now(),
        exchange(res),
    );
    const sharePassword = res.data.code.value;
    secrets.push(sharePassword);

    res = await member.post('auth/register', {
        email: memberEmail,
        password: memberPassword,
        passwordRepeat: memberPassword,
    });
    checkAnswer('the second user registers (sealed 201)', res, 201);
    check(
        'the second user gets an own token',
        typeof res.data.token === 'string' &&
            res.data.token.length > 0 &&
            res.data.user &&
            res.data.user.id !== ownerUser.id,
        exchange(res),
    );
    member.token = res.data.token;
    secrets.push(member.token);

    res = await member.get(`vaults/${seg(vault.id)}/join`);
    checkAnswer('the join check answers a sealed 200', res, 200);
    check(
        'the join check tells no own password is needed and the icon',
        res.data.own_password_required === false && res.data.icon === 'work_outline',
        exchange(res),
    );

    res = await member.post(
        `vaults/${seg(vault.id)}/join`,
        { singleuse_password: sharePassword, vault_password_hash: '', icon: 'star_border' },
        true,
    );
    checkAnswer('joining with the share password answers a sealed 201', res, 201);

    res = await member.get('vaults');
    checkAnswer("the member's vaults answer is a sealed 200", res, 200);
    const joined =
        Array.isArray(res.data.vault_shares) && res.data.vault_shares.find((s) => s.id === vault.id);
    check(
        "the member's vault_shares holds the joined vault, not among the own vaults",
        joined && joined.name === vaultName && Array.isArray(res.data.vaults) && res.data.vaults.length === 0,
        exchange(res),
    );
    check('the member sees the icon chosen at joining', joined.icon === 'star_border', exchange(res));
    res = await owner.get('vaults');
    const ownView = Array.isArray(res.data.vaults) && res.data.vaults.find((v) => v.id === vault.id);
    check("the owner keeps the vault's own icon", ownView && ownView.icon === 'work_outline', exchange(res));

    // A stranger's token does not open the vault's channel.
    const stranger = new LiveChannel(key);
    try {
        const hs = await stranger.connect(host, port, `vaults/${seg(vault.id)}`, {
            Authentication: 'Bearer not-a-token',
            'X-Device-Id-Hash': member.deviceHash,
        });
        check('a live channel handshake with a bad token is refused', !hs.upgraded, `status ${hs.status}`);
    } finally {
        stranger.destroy();
    }

    // The live channel, as the member.
    const live = new LiveChannel(key);
    try {
        const hs = await live.connect(host, port, `vaults/${seg(vault.id)}`, {
            Authentication: `Bearer ${member.token}`,
            'X-Device-Id-Hash': member.deviceHash,
        });
        check("the member's live channel handshake is accepted (101)", hs.upgraded, `status ${hs.status}`);
        let event = await live.next('first live event');
        check(
            'the first live event is "sync" with name, share and entries',
            event &&
                event.name === 'sync' &&
                event.data.name === vaultName &&
                typeof event.data.share === 'boolean' &&
                Array.isArray(event.data.entries) &&
                event.data.entries.some((e) => e.id === entry.id && e.password === 'neu 🔒'),
            JSON.stringify(event),
        );

        const second = {
            name: 'Zweiter Eintrag ✓',
            username: 'anna',
            password: 'x'.repeat(4096),
            url: '%remove%',
            // Sealed, its entry-add message passes 64 KiB: a 64-bit length or fragments.
            notes: 'ß'.repeat(30000),
        };
        res = await owner.post(`vaults/${seg(vault.id)}/add`, { ...second, password: 'x'.repeat(4097) }, true);
        checkAnswer('a password one character past its limit is refused (sealed 400)', res, 400);
        check(
            'the refusal names the password field',
            res.data && res.data.target === 'password' && typeof res.data.message === 'string',
            exchange(res),
        );
        res = await owner.post(`vaults/${seg(vault.id)}/add`, second, true);
        checkAnswer('the owner adds a second entry (sealed 201, a password at its 4096-character limit)', res, 201);
        const added = res.data;
        check(
            '"%remove%" in the URL of a new entry leaves it empty',
            typeof added.id === 'string' &&
                added.name === second.name &&
                added.password === second.password &&
                (added.url === undefined || added.url === null || added.url === ''),
            exchange(res).slice(0, 300),
        );
        event = await live.next('entry-add event');
        check(
            'the member\'s channel receives "entry-add" with that entry',
            event &&
                event.name === 'entry-add' &&
                Object.keys(added).every((k) => event.data[k] === added[k]),
            JSON.stringify(event).slice(0, 300),
        );

        res = await owner.delete(`vaults/${seg(vault.id)}/${seg(added.id)}`);
        checkAnswer('deleting an entry answers a sealed 200', res, 200);
        check('the deletion answer is an empty object', Object.keys(res.data).length === 0, exchange(res));
        event = await live.next('entry-delete event');
        check(
            'the member\'s channel receives "entry-delete" naming the entry',
            event && event.name === 'entry-delete' && event.data.id === added.id,
            JSON.stringify(event),
        );
        res = await member.get('vaults');
        const shared = Array.isArray(res.data.vault_shares) ? JSON.stringify(res.data.vault_shares) : '';
        check(
            "the deleted entry is gone from the member's view and the first one stays",
            !shared.includes(JSON.stringify(added.id)) && shared.includes(JSON.stringify(entry.id)),
            exchange(res),
        );
        check(
            'no live message was dropped or malformed',
            live.problems.length === 0,
            live.problems.join('; '),
        );
        // Over 64 KiB a message comes either as one frame with a 64-bit length or in fragments.
        console.log(
            `     (live frames seen with ${[...live.lengthForms].join('/')}-bit lengths; ` +
                `most fragmented message: ${live.largestFragments} frame(s))`,
        );
        check(
            'the large entry-add message arrived whole, as one 64-bit-length frame or as fragments',
            live.lengthForms.has(64) || live.largestFragments > 1,
            `seen: ${[...live.lengthForms].join(', ')}`,
        );

        // Deleting the vault ends its live channel with a close frame, which the client answers.
        res = await owner.delete(`vaults/${seg(vault.id)}`);
        checkAnswer('the owner deletes the vault (sealed 200)', res, 200);
        event = await live.next('end of the live channel after the vault was deleted');
        check(
            "the member's channel closes after the deletion, with no further event",
            event === null,
            JSON.stringify(event),
        );
        check(
            'the service sent a close frame and the client answered it',
            live.closeAnswered,
            `close code ${live.closeCode}`,
        );
        res = await member.get('vaults');
        check(
            "the deleted vault is gone from the member's vault_shares",
            res.status === 200 &&
                Array.isArray(res.data.vault_shares) &&
                !res.data.vault_shares.some((v) => v.id === vault.id),
            exchange(res),
        );
    } finally {
        live.destroy();
    }

    // Sign-out.
    res = await owner.delete('auth/logout');
    checkAnswer('logout answers a sealed 200', res, 200);
    res = await owner.get('auth/check');
    checkAnswer('auth/check after logout is refused with a sealed 401', res, 401);
    check(
        'the refusal carries a message',
        typeof res.data.message === 'string' && res.data.message.length > 0,
        exchange(res),
    );
}

async function main() {
    const binary = process.argv[2];
    if (!binary) {
        console.log('usage: node wire_client.js PATH/TO/tessaly-service');
        return 2;
    }
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaly-wire-'));
    const keyText = crypto.randomBytes(32).toString('base64');
    const keyFile = path.join(dir, 'transport.key');
    fs.writeFileSync(keyFile, `${keyText}\n`, { mode: 0o600 });
    const key = Buffer.from(keyText, 'base64');
    const secrets = [keyText];

    let service;
    let failed = false;
    // If this script is itself stopped (a test timeout), the service must not outlive it.
    process.on('exit', () => {
        if (service && service.child.exitCode === null && service.child.signalCode === null)
            service.child.kill('SIGKILL');
    });
    for (const signal of ['SIGINT', 'SIGTERM']) {
        process.on(signal, () => {
            console.log(`FAIL stopped by ${signal}`);
            fs.rmSync(dir, { recursive: true, force: true });
            process.exit(1);
        });
    }
    try {
        check(
            'client self-check: the frame reader handles 64-bit lengths, fragments, ping and close',
            frameReaderSelfCheck(key),
        );
        service = startService(binary, dir, keyFile);
        const { host, port } = await service.listening;
        check('the service reports where it listens', port > 0, service.log.out);
        await walk(`http://${host}:${port}`, key, host, port, secrets);
    } catch (e) {
        failed = true;
        if (!(e instanceof CheckFailed)) console.log(`FAIL ${e.stack || e}`);
    } finally {
        if (service) {
            await stopService(service.child);
            if (!failed) {
                try {
                    check(
                        'the service stopped cleanly on SIGTERM',
                        service.child.exitCode === 0,
                        `exit ${service.child.exitCode ?? service.child.signalCode}; ${service.log.err.trim()}`,
                    );
                    const output = service.log.out + service.log.err;
                    check(
                        "the service's output shows no token, password or key",
                        secrets.every((s) => !output.includes(s)),
                        'a secret appears in the service output',
                    );
                } catch (e) {
                    failed = true;
                }
            }
            if (failed && service.log.err.trim()) console.log(`service stderr:\n${service.log.err.trim()}`);
        }
        fs.rmSync(dir, { recursive: true, force: true });
    }
    console.log(`${passed} passed, ${failed ? 1 : 0} failed`);
    return failed ? 1 : 0;
}

main().then((code) => {
    process.exitCode = code;
});
