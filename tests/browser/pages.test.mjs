// The two pages in a real browser (Debian's Chromium through playwright-core):
// the loading page's report functions, and the application page served by
// build/talvern, whose requests under /api/ carry the token.
//
// Run by CTest as: node --test tests/browser/pages.test.mjs
// Environment: TALVERN_BINARY (build/talvern), SHOT_DIR (where screenshots go).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { createRequire } from 'node:module';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(join(root, 'tools/package.json'));
const { chromium } = require('playwright-core');

const binary = process.env.TALVERN_BINARY || join(root, 'build/talvern');
const shotDir = process.env.SHOT_DIR || tmpdir();

let app, appUrl, appOutput = '', profile, context;

function startApp() {
  return new Promise((resolveUrl, reject) => {
    const env = { ...process.env, BROWSER: 'true' };  // the opener succeeds without a browser
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    app = spawn(binary, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const timer = setTimeout(() => reject(new Error('no start within 120 s:\n' + appOutput)), 120000);
    const collect = (chunk) => {
      appOutput += chunk;
      const m = appOutput.match(/✅ Server started: (http:\/\/127\.0\.0\.1:\d+)\n/);
      if (m) { clearTimeout(timer); resolveUrl(m[1]); }
    };
    app.stdout.on('data', collect);
    app.stderr.on('data', collect);
    app.on('exit', (code) => reject(new Error(`talvern exited (${code}):\n${appOutput}`)));
  });
}

// One second of a 440 Hz tone, 8 kHz mono 16-bit PCM.
function toneWav() {
  const rate = 8000, n = rate;
  const buf = Buffer.alloc(44 + n * 2);
  buf.write('RIFF', 0); buf.writeUInt32LE(36 + n * 2, 4); buf.write('WAVE', 8);
  buf.write('fmt ', 12); buf.writeUInt32LE(16, 16); buf.writeUInt16LE(1, 20); buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24); buf.writeUInt32LE(rate * 2, 28); buf.writeUInt16LE(2, 32); buf.writeUInt16LE(16, 34);
  buf.write('data', 36); buf.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) buf.writeInt16LE(Math.round(12000 * Math.sin(2 * Math.PI * 440 * i / rate)), 44 + i * 2);
  return buf;
}

before(async () => {
  appUrl = await startApp();
  profile = mkdtempSync(join(tmpdir(), 'talvern-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 660, height: 940 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await context?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
  if (app && app.exitCode === null) {
    app.removeAllListeners('exit');
    app.kill('SIGINT');
  }
});

test('loading page shows each status, then a multi-line error', async () => {
  const page = await context.newPage();
  await page.goto(pathToFileURL(join(root, 'web/loading.html')).href);
  // The same scripts the application evaluates (quotes and line breaks escaped).
  await page.evaluate("window.setStatus && window.setStatus('Загрузка AI-моделей…')");
  assert.equal(await page.textContent('#status'), 'Загрузка AI-моделей…');
  assert.equal(await page.isVisible('.spinner'), true);
  await page.screenshot({ path: join(shotDir, 'browser_loading.png') });

  await page.evaluate("window.setError && window.setError('Ошибка запуска: can\\'t read C:\\\\models\\nsecond line')");
  assert.equal(await page.textContent('#error'), "Ошибка запуска: can't read C:\\models\nsecond line");
  assert.equal(await page.isVisible('.error-box'), true);
  assert.equal(await page.isVisible('.spinner'), false);
  await page.screenshot({ path: join(shotDir, 'browser_loading_error.png') });
  await page.close();
});

test('application page keeps the token and sends it on every /api/ request', async () => {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const apiRequests = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/api/')) apiRequests.push(r); });

  const response = await page.goto(appUrl + '/');
  assert.equal(response.status(), 200);
  const html = await response.text();
  assert.ok(!html.includes('__APP_TOKEN_PLACEHOLDER__'));
  const token = html.match(/APP_TOKEN = '([A-Za-z0-9_-]{43})'/)?.[1];
  assert.ok(token, 'token in the page');
  assert.equal(await page.title(), 'Talvern');
  await page.screenshot({ path: join(shotDir, 'browser_app.png') });

  const peaks = page.waitForResponse((r) => r.url().endsWith('/api/waveform-peaks'));
  await page.setInputFiles('#file-input', { name: 'tone.wav', mimeType: 'audio/wav', buffer: toneWav() });
  assert.equal((await peaks).status(), 200);
  await page.waitForFunction(() => document.getElementById('file-meta').textContent.includes('0:01'));
  assert.equal(await page.textContent('#file-name'), 'tone.wav');
  assert.equal(await page.textContent('#status'), '');
  await page.screenshot({ path: join(shotDir, 'browser_app_file.png') });

  assert.ok(apiRequests.length >= 1);
  for (const r of apiRequests) assert.equal(await r.headerValue('x-app-token'), token, r.url());
  assert.deepEqual(errors, []);
  await page.close();
});
