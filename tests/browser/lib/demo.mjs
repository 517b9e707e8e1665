// The one-command demo as the browser test meets it: scripts/run-demo
// --no-build on a free port, the login addresses it prints (each logs in
// once; a newline on its input asks for another), and what the browser
// must trust to open them. Every address the test opens is
// made here, so a front that changes scheme, host or certificate is handled
// in this one file.

import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

// Only a whole line: output arrives in chunks, and a chunk may end inside
// an address, whose code would then be cut short.
const LOGIN_LINE = /login: (https?:\/\/\S+)\r?\n/g;
// With HTTPS the browser trusts exactly the key of the certificate the
// demo's front serves (kept in the build folder) and nothing else.
const FRONT_CERT = ['demo-tls', 'cert.pem'];
const START_MS = 90000;

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Chromium's switch that accepts one certificate key: the base64 SHA-256 of
// the certificate's SubjectPublicKeyInfo.
function spkiPin(pemFile) {
  const cert = new crypto.X509Certificate(fs.readFileSync(pemFile));
  const spki = cert.publicKey.export({ type: 'spki', format: 'der' });
  return crypto.createHash('sha256').update(spki).digest('base64');
}

export class Demo {
  // `files`: where this demo keeps its API token and system log, a folder
  // of the test's own, so that a demo the user runs from the same build
  // keeps its files.
  constructor({ source, build, artifacts, records, files }) {
    Object.assign(this, { source, build, artifacts, records, files });
    this.output = '';
    this.loginUrl = null;  // the first address, for the origin
    this.unused = [];  // addresses printed and not yet used
    this.waiting = [];  // callers waiting for a new address
    this.process = null;
  }

  async start() {
    const port = process.env.VELD_BROWSER_PORT || await freePort();
    this.process = spawn(path.join(this.source, 'scripts/run-demo'),
        ['--no-build', '--port', String(port), '--record-dir', this.records,
          '--build-dir', this.build, '--files-dir', this.files],
        { cwd: this.source, stdio: ['pipe', 'pipe', 'pipe'], detached: true });
    const log = fs.createWriteStream(path.join(this.artifacts, 'demo.log'));
    this.loginUrl = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(
          `no login address in ${START_MS / 1000} s:\n${this.output}`)), START_MS);
      let seen = 0;
      const take = (chunk) => {
        this.output += chunk;
        log.write(chunk);
        const found = [...this.output.matchAll(LOGIN_LINE)].map((m) => m[1]);
        for (const url of found.slice(seen)) {
          const waiter = this.waiting.shift();
          if (waiter) waiter(url);
          else this.unused.push(url);
        }
        seen = found.length;
        if (found.length && !this.loginUrl) {
          clearTimeout(timer);
          this.loginUrl = found[0];
          resolve(found[0]);
        }
      };
      this.process.stdout.on('data', take);
      this.process.stderr.on('data', take);
      this.process.on('exit', (code) => {
        clearTimeout(timer);
        reject(new Error(`run-demo ended (${code}) before printing a login address:\n` +
            this.output));
      });
    });
    return this;
  }

  // The page's own address, without the token.
  get origin() {
    return new URL(this.loginUrl).origin;
  }

  // A login address not used yet for a session in `lang` (the host's
  // language codes, "enu", "ger", ...): the first one printed, then one the
  // demo prints when asked (as a user presses Enter in its terminal).
  async login(lang = null) {
    const next = this.unused.shift() || await new Promise((resolve, reject) => {
      const waiter = (url) => {
        clearTimeout(timer);
        resolve(url);
      };
      const timer = setTimeout(() => {
        // An address printed late goes to the next caller, not to this one.
        this.waiting.splice(this.waiting.indexOf(waiter), 1);
        reject(new Error('the demo printed no new login address'));
      }, START_MS);
      this.waiting.push(waiter);
      this.process.stdin.write('\n');
    });
    const url = new URL(next);
    if (lang) url.hash += `&lang=${encodeURIComponent(lang)}`;
    return url.toString();
  }

  // Browser launch arguments that let it open the demo's address.
  browserArgs() {
    if (!this.loginUrl.startsWith('https:')) return [];
    const cert = process.env.VELD_DEMO_CERT || path.join(this.build, ...FRONT_CERT);
    return [`--ignore-certificate-errors-spki-list=${spkiPin(cert)}`];
  }

  async stop() {
    const demo = this.process;
    if (!demo || demo.exitCode !== null || demo.signalCode !== null) return;
    const ended = new Promise((r) => demo.on('exit', r));
    demo.kill('SIGTERM');
    const timer = setTimeout(() => demo.kill('SIGKILL'), 15000);
    await ended;
    clearTimeout(timer);
  }
}
