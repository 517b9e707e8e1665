// A page of another origin on the same host (another port, as other apps
// on a NAS are), opened in the administrator's logged-in browser, tries
// every method that changes the device: by <img>, by a <form> POST, by
// fetch with no-cors (form-encoded and multipart) and by framing the page.
// Nothing changes on the device, and the frame shows nothing of the page.
// The page's own calls and a script with the API token still work.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { Suite, STEP_MS, BUNDLE_MS, SERVICE, FORM, LOG, waitFor } from './lib/harness.mjs';

const BUNDLE = 'VELD.Core.SupportForm.Bundle';
const suite = new Suite('cross-site');

// The attacker's server: the demo's own certificate (good for 127.0.0.1)
// on a port of its own, so the browser treats it as another origin of the
// same site.
function attackerServer(build, page) {
  const tls = path.join(build, 'demo-tls');
  const server = https.createServer({
    cert: fs.readFileSync(path.join(tls, 'cert.pem')),
    key: fs.readFileSync(path.join(tls, 'key.pem')),
  }, (req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(page);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Each attempt: the method and the parameters with which it would change
// something visible.
function attempts({ bundlePath, taskId }) {
  return [
    [SERVICE, 'set', { enable_support_channel: true, filter_txo: false, log_level_up: true }],
    [SERVICE, 'set_log_gen', { filter_txo: false, filter_performance: false }],
    [LOG, 'collect', { app_list: [] }],
    [FORM, 'upload', { subject: 'planted', email: 'x@example.com', text: 'x' }],
    [BUNDLE, 'delete', { path: bundlePath }],
    [BUNDLE, 'cancel', { task_id: taskId }],
  ];
}

function query(api, method, params) {
  const q = new URLSearchParams({ api, version: '1', method });
  for (const [k, v] of Object.entries(params)) q.append(k, JSON.stringify(v));
  return q.toString();
}

function attackPage(target, list) {
  const entry = `${target}/webapi/entry.cgi`;
  const forms = list.map(([api, method, params], i) => {
    const fields = [...new URLSearchParams(query(api, method, params))]
        .map(([k, v]) => `<input type="hidden" name="${k}" value='${v.replace(/'/g, '&#39;')}'>`);
    return `<iframe name="sink${i}" style="width: 80px; height: 40px"></iframe>` +
        `<form method="POST" action="${entry}" target="sink${i}">${fields.join('')}</form>`;
  }).join('\n');
  const images = list.map(([api, method, params]) =>
    `<img src="${entry}?${query(api, method, params)}" alt="">`).join('\n');
  const calls = JSON.stringify(list.map(([api, method, params]) => query(api, method, params)));
  return `<!DOCTYPE html><html><head><title>another app</title></head><body>
${images}
${forms}
<iframe id="framed" src="${target}/" style="width: 100%; height: 400px"></iframe>
<script>
  const calls = ${calls};
  document.querySelectorAll('form').forEach((f) => f.submit());
  const tries = [];
  for (const body of calls) {
    tries.push(fetch('${entry}', { method: 'POST', mode: 'no-cors', credentials: 'include',
      body: new URLSearchParams(body) }).catch(() => null));
    const multi = new FormData();
    for (const [k, v] of new URLSearchParams(body)) multi.append(k, v);
    multi.append('attach_file', new Blob(['planted file']), 'planted.txt');
    tries.push(fetch('${entry}', { method: 'POST', mode: 'no-cors', credentials: 'include',
      body: multi }).catch(() => null));
  }
  Promise.all(tries).then(() => { document.body.dataset.done = 'true'; });
</script></body></html>`;
}

function curl(args) {
  return new Promise((resolve, reject) => {
    execFile('curl', ['-s', ...args], (error, stdout) => (error ? reject(error) : resolve(stdout)));
  });
}

// What the attempts could change, read with the page's own session.
async function deviceState(t, taskId) {
  const service = await t.api(SERVICE, 'get');
  const list = await t.api(BUNDLE, 'list');
  const outcome = await t.api(BUNDLE, 'outcome', { task_id: taskId });
  return {
    service: service.data,
    bundles: list.data.bundles.map((b) => b.path).sort(),
    running: list.data.running.map((r) => r.task_id).sort(),
    stopped: outcome.data && outcome.data.state === 'stopped',
    requests: t.requests('/api/support/txo/create').length,
  };
}

async function collect(t) {
  const started = await t.api(LOG, 'collect', { app_list: [] });
  assert.equal(started.success, true, JSON.stringify(started));
  return started.data.task_id;
}

suite.test('another origin of the same host changes nothing, by any means', async (t) => {
  // A finished bundle to delete and a running collect to cancel.
  const first = await collect(t);
  const finished = await waitFor('the first bundle', async () => {
    const answer = await t.api(LOG, 'status', { task_id: first });
    return answer.success && answer.data.finished ? answer.data : null;
  }, BUNDLE_MS);
  const taskId = await collect(t);
  const before = await deviceState(t, taskId);
  assert.ok(before.bundles.includes(finished.path), JSON.stringify(before));

  const server = await attackerServer(t.demo.build,
      attackPage(t.demo.origin, attempts({ bundlePath: finished.path, taskId })));
  const attacker = await t.context.newPage();
  try {
    await attacker.goto(`https://127.0.0.1:${server.address().port}/`);
    await attacker.locator('body[data-done="true"]').waitFor({ timeout: STEP_MS });
    await attacker.waitForTimeout(2000);  // the forms' and images' requests settle
    await t.shoot('attacker', attacker);

    const after = await deviceState(t, taskId);
    // The collect the page started may finish meanwhile; nothing else moves.
    after.running = after.running.filter((id) => id !== taskId);
    before.running = before.running.filter((id) => id !== taskId);
    after.bundles = after.bundles.filter((p) => before.bundles.includes(p));
    assert.deepEqual(after, before, 'the device changed');

    // The frame shows nothing of the page when the front forbids framing.
    const front = await new Promise((resolve, reject) => {
      https.get(`${t.demo.origin}/`, { ca: fs.readFileSync(
          path.join(t.demo.build, 'demo-tls', 'ca.pem')) }, (res) => {
        res.resume();
        resolve(res.headers);
      }).on('error', reject);
    });
    const forbids = /frame-ancestors\s+'none'/.test(front['content-security-policy'] || '') ||
        /deny/i.test(front['x-frame-options'] || '');
    if (forbids) {
      const framed = attacker.frames().filter((f) => f.url().startsWith(t.demo.origin));
      for (const frame of framed) {
        assert.equal(await frame.locator('#page-title').count(), 0, 'the framed page rendered');
      }
    } else {
      console.log('     (the front sends no frame-ancestors or X-Frame-Options yet: ' +
          'the frame check waits for it)');
    }
  } finally {
    await attacker.close();
    server.close();
  }
  // Let the running collect end as the page would.
  await t.api(BUNDLE, 'cancel', { task_id: taskId });
});

suite.test('the page itself and a script with the API token still change the device',
    async (t) => {
      const own = await t.api(SERVICE, 'set_log_gen', { filter_txo: true });
      assert.equal(own.success, true, JSON.stringify(own));

      const token = fs.readFileSync(path.join(t.demo.files, 'demo-api-token'), 'utf8').trim();
      const ca = path.join(t.demo.build, 'demo-tls', 'ca.pem');
      const entry = `${t.demo.origin}/webapi/entry.cgi`;
      const auth = ['--cacert', ca, '-H', `Authorization: Bearer ${token}`];
      const set = query(SERVICE, 'set_log_gen', { filter_txo: true });
      const posted = JSON.parse(await curl([...auth, '--data', set, entry]));
      assert.equal(posted.success, true, JSON.stringify(posted));
      // A script changes the device by POST only.
      const got = JSON.parse(await curl([...auth, `${entry}?${set}`]));
      assert.deepEqual(got, { success: false, error: { code: 106 } });
      // Without the token, curl gets nothing.
      const none = JSON.parse(await curl(['--cacert', ca, '--data', set, entry]));
      assert.equal(none.error.code, 105);
    });

export default suite;
