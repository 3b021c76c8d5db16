// The settings page in headless Chromium against the real program.
//
// Each group starts build/linux/quillora (or QUILLORA_BIN) with its own data
// folder and drives pairing and scans with the phone simulator
// (QUILLORA_PHONE). The program listens on the fixed ports 8790 and 8791,
// so the groups run one after another and nothing else may hold those ports.
// Set QUILLORA_PAGE_SHOTS to a folder to keep the screenshots of the layout
// checks.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const QUILLORA = process.env.QUILLORA_BIN || path.join(ROOT, 'build/linux/quillora');
const PHONE = process.env.QUILLORA_PHONE || path.join(ROOT, 'build/linux/tools/phone/quillora-phone');
const CHROMIUM = process.env.QUILLORA_CHROMIUM || '/usr/bin/chromium';
const SHOTS = process.env.QUILLORA_PAGE_SHOTS || '';
const PAGE_ORIGIN = 'http://127.0.0.1:8791';
const LAN = '127.0.0.1:8790';
const POLL_MS = 1500;
const NOTICE_TAIL = ' is paired. Scan a barcode on the phone and it types here.';
const TEST_TIMEOUT = { timeout: 90_000 };
// The Linux program's page says "at login" where the Windows one says "with Windows".
const AT = QUILLORA.endsWith('.exe') ? 'with Windows' : 'at login';
const HOOK_TIMEOUT = { timeout: 150_000 };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs `check` until it stops throwing; at the deadline its last error fails the test.
async function eventually(check, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() > deadline) throw e;
    }
    await sleep(100);
  }
}

// Waits for the page's next `n` answers to its state poll. The page renders
// an answer before its next poll starts, so after two answers the first has
// been rendered: a check that polling changes nothing follows real polls.
async function polls(page, n) {
  for (let i = 0; i < n; i++) {
    await page.waitForResponse((r) => new URL(r.url()).pathname === '/local/state', { timeout: 5 * POLL_MS });
  }
}

// ---- The program ----

function portFree(port, host) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.once('error', () => resolve(false));
    srv.listen(port, host, () => srv.close(() => resolve(true)));
  });
}

// The ports are fixed: another run of the program on this machine must end first.
async function waitForPorts() {
  await eventually(async () => {
    assert.ok(await portFree(8791, '127.0.0.1'), 'port 8791 is in use by another program');
    assert.ok(await portFree(8790, '0.0.0.0'), 'port 8790 is in use by another program');
  }, 120_000);
}

async function startProgram({ env = {}, scanLog } = {}) {
  for (const bin of [QUILLORA, PHONE]) {
    assert.ok(fs.existsSync(bin), `${bin} is missing: build the program and the phone simulator first`);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillora-page-'));
  const data = path.join(dir, 'data');
  fs.mkdirSync(data);
  if (scanLog) fs.writeFileSync(path.join(data, 'scanlog.json'), JSON.stringify(scanLog));
  // Links the program opens land in this file instead of a browser.
  const opened = path.join(dir, 'opened.txt');
  const browser = path.join(dir, 'browser.sh');
  fs.writeFileSync(browser, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`, { mode: 0o755 });

  const childEnv = { ...process.env, QUILLORA_NO_PING: '1', BROWSER: browser, XDG_CONFIG_HOME: path.join(dir, 'config'), ...env };
  // No display: nothing can be typed into the tester's windows.
  delete childEnv.DISPLAY;
  delete childEnv.WAYLAND_DISPLAY;

  // Another run may take the ports between the check and the start: wait and try again.
  const cleanup = () => fs.rmSync(dir, { recursive: true, force: true });
  const deadline = Date.now() + 120_000;
  try {
    for (;;) {
      await waitForPorts();
      const program = await launch(data, childEnv);
      if (program) return Object.assign(program, { dir, data, opened, env: childEnv, cleanup });
      assert.ok(Date.now() < deadline, 'the ports 8790 and 8791 stayed in use');
    }
  } catch (e) {
    cleanup();
    throw e;
  }
}

// Starts the program; null when its ports were taken.
async function launch(data, env) {
  const proc = spawn(QUILLORA, ['--no-tray', '--background', '--data', data], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  let exited = null;
  proc.on('exit', (code, signal) => { exited = { code, signal }; });

  const url = await eventually(() => {
    if (exited !== null && /in use/.test(output)) return null;
    assert.equal(exited, null, `quillora ended at start (${JSON.stringify(exited)}): ${output}`);
    return JSON.parse(fs.readFileSync(path.join(data, 'instance.json'), 'utf8')).URL;
  });
  if (url === null) return null;
  const key = new URLSearchParams(new URL(url).hash.slice(1)).get('k');
  assert.match(key, /^[0-9a-f]{48}$/);
  return {
    url, key,
    output: () => output,
    async stop() {
      if (exited === null) {
        proc.kill('SIGINT');
        for (let i = 0; i < 50 && exited === null; i++) await sleep(100);
        if (exited === null) proc.kill('SIGKILL');
        for (let i = 0; i < 50 && exited === null; i++) await sleep(100);
      }
    },
  };
}

// Calls the local API the way the page does.
async function api(program, route, body) {
  const res = await fetch(PAGE_ORIGIN + route, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'X-QL-Local': program.key, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, json: text ? JSON.parse(text) : null };
}

async function state(program) {
  const { status, json } = await api(program, '/local/state');
  assert.equal(status, 200);
  return json;
}

// ---- The phone simulator ----

// Starts one simulator run; `done` settles with its exit code and output.
function phone(program, stateName, args) {
  const child = spawn(PHONE, ['--state', path.join(program.dir, stateName + '.json'), ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const done = new Promise((resolve) => child.on('exit', (code) => resolve({ code, out })));
  return { child, done, output: () => out };
}

// A pairing without a code: resolves once the PC shows the request.
async function pairByName(program, stateName, name) {
  const run = phone(program, stateName, ['pair', LAN, '--name', name, '--timeout', '30']);
  const check = await eventually(() => {
    const m = /check number: (\d{4})/.exec(run.output());
    assert.ok(m, `no check number yet: ${run.output()}`);
    return m[1];
  });
  return { ...run, check };
}

async function scan(program, stateName, code) {
  const { code: exit, out } = await phone(program, stateName, ['scan', '--', code]).done;
  assert.equal(exit, 0, out);
}

// ---- The browser ----

const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-quic'];

// One browser profile serves the pages of a run; a page that needs another
// device scale (the 200% zoom) gets a profile of its own.
const browsers = new Map();
async function browserFor(deviceScaleFactor) {
  if (!browsers.has(deviceScaleFactor)) {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'quillora-chromium-'));
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS, deviceScaleFactor, acceptDownloads: true,
    });
    browsers.set(deviceScaleFactor, { context, profile });
  }
  return browsers.get(deviceScaleFactor).context;
}
async function closeBrowsers() {
  for (const { context, profile } of browsers.values()) {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  browsers.clear();
}

// Opens the page in a new tab. Every toast text is recorded in
// window.toasts, so that short-lived ones can be checked too.
async function openPage(address, { viewport = { width: 1100, height: 850 }, deviceScaleFactor = 1, colorScheme = 'light', beforeLoad } = {}) {
  const context = await browserFor(deviceScaleFactor);
  const page = await context.newPage();
  await page.setViewportSize(viewport);
  await page.emulateMedia({ colorScheme });
  await page.addInitScript(() => {
    window.toasts = [];
    document.addEventListener('DOMContentLoaded', () => {
      const t = document.getElementById('toast');
      new MutationObserver(() => { if (t.textContent) window.toasts.push(t.textContent); })
        .observe(t, { childList: true, characterData: true, subtree: true });
    });
  });
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  // The page loads nothing that its Content-Security-Policy forbids.
  page.on('console', (m) => { if (/Content Security Policy/i.test(m.text())) page.errors.push(m.text()); });
  page.on('request', (r) => { if (!r.url().startsWith(PAGE_ORIGIN + '/') && !r.url().startsWith('data:')) page.errors.push('loaded ' + r.url()); });
  if (beforeLoad) await beforeLoad(page);
  await page.goto(address);
  return page;
}

// Opens the page, runs `body`, and always closes the tab; script errors fail the test.
async function withPage(address, body, options) {
  const page = await openPage(address, options);
  try {
    await body(page);
    assert.deepEqual(page.errors, [], 'script errors or outside loads on the page');
  } finally {
    await page.close();
  }
}

const toasts = (page) => page.evaluate(() => window.toasts.slice());
const text = (locator) => locator.evaluate((e) => e.textContent);
const statusText = (page) => text(page.locator('#status'));

async function selectedTab(page) {
  return page.evaluate(() => ({
    selected: Array.from(document.querySelectorAll('[role="tab"][aria-selected="true"]')).map((b) => b.dataset.tab),
    visible: Array.from(document.querySelectorAll('[role="tabpanel"]')).filter((s) => !s.hidden).map((s) => s.id),
    focused: document.activeElement && document.activeElement.dataset ? document.activeElement.dataset.tab : undefined,
  }));
}

async function logRows(page) {
  return page.locator('#log-body tr').evaluateAll((rows) => rows.map((r) => Array.from(r.cells).map((c) => c.textContent)));
}
async function phoneNames(page) {
  return page.locator('#phones-body tr td:first-child').evaluateAll((cells) => cells.map((c) => c.textContent));
}

// ---- A scan log as the program stores it ----

const SEEDED = 250;
function seededLog() {
  const statuses = ['typed', 'paused', 'error'];
  const entries = [];
  for (let i = 1; i <= SEEDED; i++) {
    const at = new Date(Date.UTC(2025, 0, 1, 10, 0, 0) + i * 1000).toISOString().replace('.000Z', 'Z');
    const status = statuses[i % 3];
    const e = { at, code: `seed-${i}`, typed: status === 'paused' ? '' : `seed-${i}`, phone: 'Seeder', status };
    if (status !== 'paused') e.window = 'Notepad';
    if (status === 'error') e.error = 'no focus';
    entries.push(e);
  }
  // The newest entry carries nanoseconds, as the program writes them.
  entries[SEEDED - 1].at = '2025-01-01T10:04:10.123456789Z';
  return entries;
}

describe('settings page on the running program', () => {
  let program;
  let base;  // the page address with the key
  before(async () => {
    program = await startProgram({ scanLog: seededLog() });
    base = program.url;
  }, HOOK_TIMEOUT);
  after(async () => {
    await closeBrowsers();
    if (program) {
      await program.stop();
      program.cleanup();
    }
  });

  test('without the right key the header says to open Quillora from the tray and the QR code stays empty', TEST_TIMEOUT, async () => {
    const wrongKey = '0'.repeat(48);
    for (const address of [PAGE_ORIGIN + '/', PAGE_ORIGIN + '/#k=', PAGE_ORIGIN + '/#k=' + wrongKey + '&tab=log']) {
      await withPage(address, async (page) => {
        await eventually(async () => assert.equal(await statusText(page), 'open Quillora from the tray icon'));
        const qr = await page.locator('#qr').evaluate((img) => ({ width: img.naturalWidth, hidden: getComputedStyle(img).visibility }));
        assert.deepEqual(qr, { width: 0, hidden: 'hidden' }, address);
        assert.equal(await page.locator('.js-name').first().textContent(), "this PC's name");
        assert.equal(await page.locator('#address-line').isVisible(), false);
        // The same tab given the address with the key starts afresh and works.
        await page.goto(base + '&tab=log');
        await eventually(async () => assert.equal(await statusText(page), ''));
        assert.deepEqual((await selectedTab(page)).selected, ['log']);
        await page.locator('#tab-pair').click();
        await eventually(async () => assert.equal(await page.locator('#qr').evaluate((img) => img.naturalWidth), 320));
      });
    }
  });

  test('with the key the status area is empty and the QR code shows the pair link image', TEST_TIMEOUT, async () => {
    await withPage(base, async (page) => {
      await eventually(async () => assert.equal(await page.locator('#address-line').isVisible(), true));
      assert.equal(await statusText(page), '');
      const st = await state(program);
      assert.equal(await page.locator('.js-name').first().textContent(), st.name);
      assert.equal(await page.locator('#address').textContent(), `${st.ip}:${st.port}`);
      assert.equal(await page.locator('.js-version').first().textContent(), `Version ${st.version}`);
      await eventually(async () => {
        const qr = await page.locator('#qr').evaluate((img) => ({ w: img.naturalWidth, h: img.naturalHeight, src: img.getAttribute('src'), shown: img.width }));
        assert.deepEqual([qr.w, qr.h, qr.shown], [320, 320, 240]);
        assert.match(qr.src, new RegExp(`^/local/qr\\.png\\?k=${program.key}&t=\\d+$`));
      });
      assert.equal(await page.locator('#qr').getAttribute('alt'), 'Pairing QR code');
    });
  });

  test('the tab in the address shows first', TEST_TIMEOUT, async () => {
    const cases = [
      ['&tab=log', ['log'], ['sec-log']],
      ['&tab=phones', ['phones'], ['sec-phones']],
      ['&tab=settings', ['settings'], ['sec-settings']],
      ['', ['pair'], ['sec-pair']],
      ['&tab=nothing', [], []],
    ];
    for (const [suffix, selected, visible] of cases) {
      await withPage(base + suffix, async (page) => {
        const got = await selectedTab(page);
        assert.deepEqual([got.selected, got.visible], [selected, visible], suffix);
      });
    }
  });

  test('the tabs follow the arrow keys, Home and End', TEST_TIMEOUT, async () => {
    await withPage(base + '&tab=log', async (page) => {
      await page.locator('#tab-log').focus();
      const steps = [['ArrowRight', 'phones'], ['ArrowRight', 'settings'], ['ArrowRight', 'pair'], ['ArrowLeft', 'settings'],
        ['Home', 'pair'], ['End', 'settings']];
      for (const [key, tab] of steps) {
        await page.keyboard.press(key);
        const got = await selectedTab(page);
        assert.deepEqual(got, { selected: [tab], visible: ['sec-' + tab], focused: tab }, key);
      }
      // Only the current tab is in the Tab order.
      const stops = await page.locator('[role="tab"]').evaluateAll((bs) => bs.map((b) => b.tabIndex));
      assert.deepEqual(stops, [-1, -1, -1, 0]);
    });
  });

  test('the scan log shows the newest of 250 entries first, 200 rows in all', TEST_TIMEOUT, async () => {
    await withPage(base + '&tab=log', async (page) => {
      await eventually(async () => assert.equal(await page.locator('#log-body tr').count(), 200));
      const rows = await logRows(page);
      const expectTime = await page.evaluate(() => new Date('2025-01-01T10:04:10.123Z').toLocaleString());
      // seed-250 is a paused scan: nothing typed, no window.
      assert.deepEqual(rows[0], [expectTime, 'seed-250', '', 'Seeder', '', 'paused']);
      assert.deepEqual(rows[1], [await page.evaluate(() => new Date('2025-01-01T10:04:09Z').toLocaleString()),
        'seed-249', 'seed-249', 'Seeder', 'Notepad', 'typed']);
      assert.equal(rows[199][1], 'seed-51');
      const pills = await page.locator('#log-body .pill').evaluateAll((ps) => ps.slice(0, 3).map((p) => p.className));
      assert.deepEqual(pills, ['pill paused', 'pill typed', 'pill error']);
      assert.equal(await page.locator('#log-empty').isVisible(), false);
    });
  });

  test('a pending request shows its name and check number, and Allow works from the keyboard', TEST_TIMEOUT, async () => {
    const before = await state(program);
    const run = await pairByName(program, 'desk', 'Desk phone');
    await withPage(base, async (page) => {
      const banner = page.locator('#pending-area .banner');
      await eventually(async () => assert.equal(await text(banner),
        `Desk phone wants to type on this PC. The phone should show ${run.check}AllowDeny`));
      assert.equal(await banner.locator('b').textContent(), 'Desk phone');
      // The banners come first on the page: one Tab reaches Allow, and the
      // polling keeps the focus there.
      await page.keyboard.press('Tab');
      await polls(page, 3);
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Allow');
      await page.keyboard.press('Enter');

      const { code, out } = await run.done;
      assert.equal(code, 0, out);
      assert.match(out, /"status":"approved"/);
      await eventually(async () => assert.equal(await banner.count(), 0));
      await eventually(async () => assert.deepEqual(await toasts(page), ['Allowed.', 'Desk phone' + NOTICE_TAIL]));
      // The notice is shown once, not on every poll.
      await polls(page, 2);
      assert.deepEqual(await toasts(page), ['Allowed.', 'Desk phone' + NOTICE_TAIL]);
      await page.locator('#tab-phones').click();
      assert.deepEqual(await phoneNames(page), [...before.phones.map((p) => p.name), 'Desk phone']);
    });
  });

  test('Deny refuses the request without a toast', TEST_TIMEOUT, async () => {
    const run = await pairByName(program, 'other', 'Other phone');
    await withPage(base, async (page) => {
      const deny = page.locator('#pending-area .banner', { hasText: 'Other phone' }).getByRole('button', { name: 'Deny' });
      await deny.click();
      const { code, out } = await run.done;
      assert.notEqual(code, 0, out);
      assert.match(out, /"status":"denied"/);
      await eventually(async () => assert.equal(await page.locator('#pending-area .banner').count(), 0));
      await polls(page, 2);
      assert.deepEqual(await toasts(page), []);
      assert.ok(!(await state(program)).phones.some((p) => p.name === 'Other phone'));
    });
  });

  test('a phone name and a scanned code with markup are shown as text', TEST_TIMEOUT, async () => {
    const name = '<b>x</b>';
    const code = '<i>y</i>';
    const run = await pairByName(program, 'markup', name);
    await withPage(base, async (page) => {
      const banner = page.locator('#pending-area .banner', { hasText: name });
      await eventually(async () => assert.equal(await banner.locator('.msg > b').textContent(), name));
      await banner.getByRole('button', { name: 'Allow' }).click();
      assert.equal((await run.done).code, 0);
      await eventually(async () => assert.ok((await toasts(page)).includes(name + NOTICE_TAIL)));
      assert.equal(await page.locator('#toast *').count(), 0);

      await scan(program, 'markup', code);
      await page.locator('#tab-log').click();
      await eventually(async () => assert.deepEqual((await logRows(page))[0].slice(1, 4), [code, code, name]));
      await page.locator('#tab-phones').click();
      assert.ok((await phoneNames(page)).includes(name));
      // No element was made from the texts.
      for (const area of ['#log-body', '#phones-body', '#pending-area']) {
        assert.equal(await page.locator(`${area} i, ${area} b:not(.msg > b)`).count(), 0, area);
      }
      const seen = await page.evaluate(() => document.body.innerHTML);
      assert.ok(seen.includes('&lt;i&gt;y&lt;/i&gt;'));
      assert.ok(!seen.includes('<i>y</i>'));
    });
  });

  test('each settings switch sends its one key, and the program stores it', TEST_TIMEOUT, async () => {
    const autostart = path.join(program.env.XDG_CONFIG_HOME, 'autostart', 'quillora.desktop');
    const cases = [
      // label, key, sent when ticked, sent when unticked, stored value for each
      ['Type slower', 'keyDelayMs', 15, 0],
      ['Pause typing', 'paused', true, false],
      ['Anonymous usage counts', 'usageCounts', true, false],
      [`Start ${AT}`, 'startWithWindows', true, false],
    ];
    await withPage(base + '&tab=settings', async (page) => {
      for (const [label, key, onValue, offValue] of cases) {
        const box = page.getByLabel(label, { exact: true });
        await eventually(async () => assert.equal(await page.locator('#pc-name').inputValue() !== '', true));
        const wasOn = await box.isChecked();
        for (const sentValue of wasOn ? [offValue, onValue] : [onValue, offValue]) {
          // The answer comes once the change is on disk.
          const answered = page.waitForResponse((r) => r.url().endsWith('/local/settings'));
          await box.press('Space');
          const answer = await answered;
          assert.deepEqual(answer.request().postDataJSON(), { [key]: sentValue }, label);
          assert.equal(answer.status(), 200, label);
          await eventually(async () => assert.equal((await state(program)).settings[key], sentValue, label));
          const file = JSON.parse(fs.readFileSync(path.join(program.data, 'config.json'), 'utf8'));
          assert.equal(file.settings[key], sentValue, label);
          if (key === 'startWithWindows') assert.equal(fs.existsSync(autostart), sentValue, 'autostart entry');
          await eventually(async () => assert.equal(await box.isChecked(), sentValue === onValue, label));
        }
      }
      assert.deepEqual(await toasts(page), []);
    });
  });

  test('each typing method sends its one value, and the program stores it', TEST_TIMEOUT, async () => {
    const methods = [
      // label, value sent, what config.json holds (the default is left out)
      ['Key presses', 'keys', 'keys'],
      ['Paste', 'paste', 'paste'],
      ['Unicode characters', 'unicode', undefined],
    ];
    await withPage(base + '&tab=settings', async (page) => {
      await eventually(async () => assert.equal(await page.getByLabel('Unicode characters', { exact: true }).isChecked(), true));
      for (const [label, value, stored] of methods) {
        const radio = page.getByLabel(label, { exact: true });
        // The answer comes once the change is on disk.
        const answered = page.waitForResponse((r) => r.url().endsWith('/local/settings'));
        await radio.check();
        const answer = await answered;
        assert.deepEqual(answer.request().postDataJSON(), { typingMethod: value }, label);
        assert.equal(answer.status(), 200, label);
        await eventually(async () => assert.equal((await state(program)).settings.typingMethod, value, label));
        const file = JSON.parse(fs.readFileSync(path.join(program.data, 'config.json'), 'utf8'));
        assert.equal(file.settings.typingMethod, stored, label);
        await polls(page, 1);
        assert.equal(await radio.isChecked(), true, label);
        assert.ok(await page.locator('#typing-method').getByText(/no key for is typed as a Unicode character/).isVisible());
      }
      assert.deepEqual(await toasts(page), []);
    });
  });

  test('the PC name saves with "Saved.", and polling leaves a field being edited alone', TEST_TIMEOUT, async () => {
    await withPage(base + '&tab=settings', async (page) => {
      const field = page.getByLabel('PC name shown on phones');
      await eventually(async () => assert.notEqual(await field.inputValue(), ''));
      await field.fill('  Front desk PC  ');
      await polls(page, 2);
      assert.equal(await field.inputValue(), '  Front desk PC  ');
      await field.press('Enter');
      await eventually(async () => assert.deepEqual(await toasts(page), ['Saved.']));
      assert.equal((await state(program)).settings.pcName, 'Front desk PC');
      await page.locator('#tab-pair').click();
      await eventually(async () => assert.equal(await page.locator('.js-name').first().textContent(), 'Front desk PC'));
      assert.equal(await page.getByLabel('PC name shown on phones').getAttribute('maxlength'), '40');
    });
  });

  test('a save that the program refuses shows the refusal as the toast', TEST_TIMEOUT, async () => {
    await withPage(PAGE_ORIGIN + '/#k=' + 'f'.repeat(48) + '&tab=settings', async (page) => {
      await page.getByLabel('PC name shown on phones').fill('Never stored');
      await page.getByRole('button', { name: 'Save' }).click();
      await eventually(async () => assert.deepEqual(await toasts(page), ['open Quillora from the tray icon']));
      assert.notEqual((await state(program)).settings.pcName, 'Never stored');
    });
  });

  test('outside links are opened by the program, not followed by the page', TEST_TIMEOUT, async () => {
    const cases = [['Google Play', 'pair'], ['Privacy', 'settings'], ['More help', 'settings']];
    await withPage(base, async (page) => {
      const address = page.url();
      for (const [label, tab] of cases) {
        await page.locator('#tab-' + tab).click();
        const before = fs.existsSync(program.opened) ? fs.readFileSync(program.opened, 'utf8').split('\n').filter(Boolean) : [];
        const sent = page.waitForRequest((r) => r.url().endsWith('/local/open'));
        await page.getByRole('link', { name: label, exact: true }).click();
        const what = (await sent).postDataJSON().what;
        assert.deepEqual(what, { 'Google Play': 'play', Privacy: 'privacy', 'More help': 'help' }[label]);
        const lines = await eventually(() => {
          const now = fs.readFileSync(program.opened, 'utf8').split('\n').filter(Boolean);
          assert.equal(now.length, before.length + 1, label);
          return now;
        });
        assert.match(lines.at(-1), /^https:\/\//, label);
        assert.equal(page.url(), address);
      }
      assert.deepEqual(await toasts(page), []);
    });
  });

  // Every user of the PC can read every command line: the address with its
  // key goes to the browser inside a file of the data folder that is ours alone.
  test('a second start opens the page through a private file that leads to the address with the key',
    { ...TEST_TIMEOUT, skip: QUILLORA.endsWith('.exe') && 'the Linux road' }, async () => {
      const lines = () => (fs.existsSync(program.opened) ? fs.readFileSync(program.opened, 'utf8').split('\n').filter(Boolean) : []);
      const before = lines();
      const second = spawn(QUILLORA, ['--data', program.data], { env: program.env, stdio: 'ignore' });
      assert.equal(await new Promise((resolve) => second.on('exit', resolve)), 0);
      const link = await eventually(() => {
        const now = lines();
        assert.equal(now.length, before.length + 1);
        return now.at(-1);
      });
      const file = path.join(program.data, 'page.html');
      assert.equal(link, 'file://' + file);
      assert.equal(fs.lstatSync(file).mode & 0o170777, 0o100600);
      const page = await (await browserFor(1)).newPage();
      try {
        await page.goto(link);
        await page.waitForURL(program.url);
        await eventually(async () => assert.equal(await page.locator('#address-line').isVisible(), true));
        assert.equal(await statusText(page), '');
      } finally {
        await page.close();
      }
    });

  test('Export CSV downloads the scan log', TEST_TIMEOUT, async () => {
    await withPage(base + '&tab=log', async (page) => {
      const address = page.url();
      const download = page.waitForEvent('download');
      await page.getByRole('button', { name: 'Export CSV' }).click();
      const file = await download;
      assert.match(file.suggestedFilename(), /^quillora-pc-log-\d{4}-\d\d-\d\d\.csv$/);
      const csv = fs.readFileSync(await file.path(), 'utf8');
      assert.ok(csv.includes('seed-250'));
      assert.ok(csv.includes('<i>y</i>'));
      assert.equal(page.url(), address);
    });
  });

  test('the layout fits narrow windows and 200% zoom, has a dark variant, and every control is named', TEST_TIMEOUT, async () => {
    // A pending request and the first-run banner make the fullest page.
    const run = await pairByName(program, 'shots', 'Warehouse scanner');
    try {
      const variants = [
        ['wide', { viewport: { width: 1100, height: 850 } }],
        ['dark', { viewport: { width: 1100, height: 850 }, colorScheme: 'dark' }],
        ['narrow', { viewport: { width: 360, height: 740 } }],
        ['zoom200', { viewport: { width: 640, height: 400 }, deviceScaleFactor: 2 }],
      ];
      const grounds = {};
      for (const [name, options] of variants) {
        await withPage(base, async (page) => {
          await eventually(async () => assert.equal(await page.locator('#pending-area .banner').count(), 1));
          grounds[name] = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
          for (const tab of ['pair', 'log', 'phones', 'settings']) {
            await page.locator('#tab-' + tab).click();
            const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
            assert.ok(overflow <= 0, `${name}/${tab} scrolls sideways by ${overflow}px`);
            if (SHOTS) {
              fs.mkdirSync(SHOTS, { recursive: true });
              await page.screenshot({ path: path.join(SHOTS, `${tab}-${name}.png`), fullPage: true });
            }
          }
        }, options);
      }
      assert.notEqual(grounds.dark, grounds.wide);

      await withPage(base + '&tab=settings', async (page) => {
        const unnamed = await page.evaluate(() => {
          const missing = [];
          for (const el of document.querySelectorAll('button, input, a, img')) {
            const name = el.tagName === 'INPUT' ? Array.from(el.labels || []).map((l) => l.textContent).join('')
              : el.tagName === 'IMG' ? el.alt : (el.getAttribute('aria-label') || el.textContent);
            if (!name.trim()) missing.push(el.outerHTML.slice(0, 80));
          }
          return missing;
        });
        assert.deepEqual(unnamed, []);
        // The keyboard focus is always visible.
        for (let i = 0; i < 6; i++) {
          await page.keyboard.press('Tab');
          const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
          assert.notEqual(outline, 'none', `focus stop ${i + 1}`);
        }
      });
    } finally {
      run.child.kill();
      await run.done;
    }
  });

  test('the first-run banner: the two links change the settings and keep it, OK dismisses it', TEST_TIMEOUT, async () => {
    await api(program, '/local/settings', { usageCounts: true, startWithWindows: true });
    await withPage(base, async (page) => {
      const banner = page.locator('#first-run');
      await eventually(async () => assert.equal(await banner.isVisible(), true));
      assert.equal(await text(banner.locator('.msg')),
        `Quillora starts ${AT} so your phone can always reach this PC, and sends a few anonymous usage counts (never your scans).`);
      const cases = [
        ['Turn off counts', 'Usage counts are off.', 'usageCounts'],
        [`Don't start ${AT}`, `Quillora won't start ${AT}.`, 'startWithWindows'],
      ];
      for (const [label, message, key] of cases) {
        await banner.getByRole('button', { name: label }).click();
        await eventually(async () => assert.equal((await toasts(page)).at(-1), message));
        await eventually(async () => assert.equal((await state(program)).settings[key], false, label));
        await polls(page, 2);
        assert.equal(await banner.isVisible(), true);
      }
      await banner.getByRole('button', { name: 'OK' }).click();
      await eventually(async () => assert.equal(await banner.isVisible(), false));
      assert.equal((await state(program)).onboarded, true);
      assert.deepEqual(await toasts(page), cases.map((c) => c[1]));
    });
  });

  // A Linux PC has no Public network and this run finds no update, so the
  // browser patches those two members into the program's real state document.
  test('a Public network and an available update show their banners; Make it Private reports the outcome', TEST_TIMEOUT, async () => {
    const update = { version: '9.1.0', url: 'https://quillora.example/q.exe', sha256: 'ab', notes: 'Faster <typing>.' };
    const expected = await api(program, '/local/make-private', {});
    const outcome = expected.status === 200 ? 'This network is Private now. Try your phone again.' : expected.json.error;
    const cases = [
      ['Cafe', 'Windows is treating this Wi-Fi as Public (Cafe)'],
      ['', 'Windows is treating this Wi-Fi as Public'],
    ];
    for (const [networkName, head] of cases) {
      const beforeLoad = (page) => page.route('**/local/state', async (route) => {
        const res = await route.fetch();
        await route.fulfill({ response: res, json: { ...(await res.json()), network: 'public', networkName, update } });
      });
      await withPage(base, async (page) => {
        const warning = page.locator('#network-area .banner');
        await eventually(async () => assert.equal(await warning.count(), 1));
        assert.equal(await warning.locator('b').textContent(), head);
        assert.equal(await warning.locator('.msg').textContent(),
          head + ', so it blocks your phone. Make it Private if this is your home or work network.');
        const notice = page.locator('#update-area .banner');
        assert.equal(await notice.locator('b').textContent(), 'Quillora 9.1.0 is available.');
        assert.equal(await notice.locator('.msg').textContent(), 'Quillora 9.1.0 is available. Faster <typing>.');
        assert.equal(await notice.locator('.hint').textContent(), 'Use the tray icon: Install update');

        const button = warning.getByRole('button', { name: 'Make it Private' });
        await button.click();
        await eventually(async () => assert.deepEqual(await toasts(page), ['Click Yes on the Windows prompt.', outcome]));
        assert.equal(await button.isEnabled(), true);
      }, { beforeLoad });
    }
  });

  test('Clear and Remove ask first and do nothing when refused', TEST_TIMEOUT, async () => {
    const cases = [
      ['log', 'Clear', 'Clear the scan log on this PC?', '#log-body tr', '#log-empty', 'No scans yet. Pair a phone and scan a barcode.'],
      ['phones', 'Remove', 'Remove this phone? It will need to pair again.', '#phones-body tr', '#phones-empty', 'No phones yet.'],
    ];
    for (const [tab, button, question, rows, empty, emptyText] of cases) {
      await withPage(base + '&tab=' + tab, async (page) => {
        await eventually(async () => assert.ok((await page.locator(rows).count()) > 0));
        const asked = [];
        let answer = false;
        page.on('dialog', (d) => { asked.push([d.type(), d.message()]); answer ? d.accept() : d.dismiss(); });
        const count = await page.locator(rows).count();
        await page.getByRole('button', { name: button }).first().click();
        await eventually(() => assert.equal(asked.length, 1));
        await polls(page, 2);
        assert.equal(await page.locator(rows).count(), count);
        answer = true;
        // Each Remove takes one phone; Clear takes them all.
        for (let left = count; left > 0; left = await page.locator(rows).count()) {
          await page.getByRole('button', { name: button }).first().click();
          await eventually(async () => assert.ok((await page.locator(rows).count()) < left));
        }
        assert.equal(await page.locator(empty).textContent(), emptyText);
        assert.equal(await page.locator(empty).isVisible(), true);
        assert.deepEqual(asked[0], ['confirm', question]);
        assert.deepEqual(await toasts(page), []);
      });
    }
    const st = await state(program);
    assert.deepEqual([st.log, st.phones], [null, []]);
  });
});

describe('settings page when start with Windows cannot be changed', () => {
  let program;
  before(async () => {
    // The autostart folder would have to be made below a regular file.
    const blockerDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillora-blocker-'));
    fs.writeFileSync(path.join(blockerDir, 'file'), 'not a folder');
    try {
      program = await startProgram({ env: { XDG_CONFIG_HOME: path.join(blockerDir, 'file', 'config') } });
    } finally {
      if (!program) fs.rmSync(blockerDir, { recursive: true, force: true });
    }
    program.blockerDir = blockerDir;
  }, HOOK_TIMEOUT);
  after(async () => {
    await closeBrowsers();
    if (program) {
      await program.stop();
      program.cleanup();
      fs.rmSync(program.blockerDir, { recursive: true, force: true });
    }
  });

  test('the switch shows the program\'s error as the toast and returns to the stored state', TEST_TIMEOUT, async () => {
    // What the program answers for the same change (it changes nothing).
    const refusal = await api(program, '/local/settings', { startWithWindows: false });
    assert.equal(refusal.status, 500);
    assert.match(refusal.json.error, /file/);
    assert.equal((await state(program)).settings.startWithWindows, true);

    await withPage(program.url + '&tab=settings', async (page) => {
      const box = page.getByLabel(`Start ${AT}`, { exact: true });
      await eventually(async () => assert.equal(await box.isChecked(), true));
      await box.click();
      await eventually(async () => assert.deepEqual(await toasts(page), [refusal.json.error]));
      assert.equal(await box.isChecked(), true);
      assert.equal((await state(program)).settings.startWithWindows, true);
    });
  });

  test('"Don\'t start with Windows" shows its message at once, then the error', TEST_TIMEOUT, async () => {
    const refusal = await api(program, '/local/settings', { startWithWindows: false });
    await withPage(program.url, async (page) => {
      await page.getByRole('button', { name: `Don't start ${AT}` }).click();
      await eventually(async () => assert.deepEqual(await toasts(page), [`Quillora won't start ${AT}.`, refusal.json.error]));
      assert.equal(await page.locator('#first-run').isVisible(), true);
    });
  });

  test('when the program is gone the header says so', TEST_TIMEOUT, async () => {
    await withPage(program.url, async (page) => {
      await eventually(async () => assert.equal(await page.locator('#address-line').isVisible(), true));
      assert.equal(await statusText(page), '');
      await program.stop();
      await eventually(async () => assert.equal(await statusText(page), "Can't reach Quillora. Is it still running?"));
    });
  });
});

// ---- The Connection panel ----

const AXE = path.join(path.dirname(fileURLToPath(import.meta.url)), 'node_modules', 'axe-core', 'axe.min.js');

// The serious and critical findings of axe-core within `selector`.
async function seriousViolations(page, selector) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ path: AXE });
  return page.evaluate(async (sel) => {
    const result = await window.axe.run(sel, { resultTypes: ['violations'] });
    return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  }, selector);
}

async function refusedRows(page) {
  return page.locator('#refused-body tr').evaluateAll((rows) => rows.map((r) => ({
    cells: Array.from(r.cells).map((c) => c.textContent), calm: r.classList.contains('calm'),
  })));
}

describe('connection panel', () => {
  let program;
  before(async () => { program = await startProgram(); }, HOOK_TIMEOUT);
  after(async () => {
    await closeBrowsers();
    if (program) {
      await program.stop();
      program.cleanup();
    }
  });

  test('the pairing tab leads to it while no phone is paired; it shows the real addresses, firewall line and refusals', TEST_TIMEOUT, async () => {
    // An unknown phone's request, refused by the running program (sent as
    // the phone app sends it: no browser marks such as Sec-Fetch-Mode).
    const refusedStatus = await new Promise((resolve, reject) => {
      const req = http.request('http://' + LAN + '/api/status', { method: 'POST', headers: { 'X-QL-Phone': 'f'.repeat(32) } },
        (res) => { res.resume(); resolve(res.statusCode); });
      req.on('error', reject);
      req.end();
    });
    assert.equal(refusedStatus, 401);
    const real = await api(program, '/local/connection');
    assert.equal(real.status, 200);
    assert.equal(real.json.refused.length, 1);

    await withPage(program.url, async (page) => {
      const link = page.getByRole('button', { name: 'See what stops it' });
      await eventually(async () => assert.equal(await link.isVisible(), true));
      assert.equal(await text(page.locator('#pair-trouble')), "Phone can't connect? See what stops it");
      await link.click();
      assert.deepEqual((await selectedTab(page)).visible, ['sec-phones']);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'conn-title');

      const rows = await eventually(async () => {
        const found = await refusedRows(page);
        assert.deepEqual(found.map((r) => [r.cells.slice(1), r.calm]),
          [[['127.0.0.1', "a phone that isn't paired with this PC (pair it again)"], false]]);
        return found;
      });
      assert.notEqual(rows[0].cells[0], '');
      assert.equal(await page.locator('#refused-empty').isVisible(), false);

      const lines = await page.locator('#conn-addresses p').allTextContents();
      if (real.json.addresses.length === 0) {
        assert.deepEqual(lines, ['This PC has no private IPv4 address, so phones cannot reach it. Connect it to your Wi-Fi or wired network (not a guest network).']);
      } else {
        assert.equal(lines[0], `Phones reach this PC at ${real.json.addresses[0].ip}:8790` +
          (real.json.addresses[0].network ? ' on ' + real.json.addresses[0].network : '') + '.');
      }
      const firewall = await page.locator('#conn-firewall').textContent();
      if (AT === 'at login') {
        // Linux: what can be read without root, and the command; no button.
        assert.equal(real.json.firewall, 'unknown');
        assert.ok(real.json.firewallNote.length > 0);
        assert.ok(firewall.startsWith(real.json.firewallNote), firewall);
        if (real.json.firewallCommand) {
          assert.equal(await text(page.locator('#conn-firewall code')), real.json.firewallCommand);
        }
        assert.equal(await page.locator('#conn-firewall button').count(), 0);
        // The Help box speaks of Linux.
        const help = await page.locator('.help-list').textContent();
        assert.ok(help.includes('XWayland') && !help.includes('Windows'), help);
      }
    });

    // Once a phone is paired the pairing tab no longer offers the way.
    const pairing = await pairByName(program, 'conn-phone', 'Pixel');
    await withPage(program.url, async (page) => {
      const pending = await eventually(async () => {
        const s = await state(program);
        assert.equal(s.pending.length, 1);
        return s.pending[0];
      });
      assert.equal((await api(program, '/local/decide', { id: pending.id, allow: true })).status, 200);
      assert.equal((await pairing.done).code, 0);
      await eventually(async () => assert.equal(await page.locator('#pair-trouble').isHidden(), true));
    });
  });

  test('each firewall state, the address lines and the refusals as the page shows them', TEST_TIMEOUT, async () => {
    const refused = [
      { alarm: true, at: '2026-12-17T05:00:02Z', ip: '192.168.1.44', reason: "the phone's clock is 20 minutes ahead of this PC" },
      { alarm: false, at: '2026-12-17T05:00:01Z', ip: '192.168.1.44', reason: 'a request the phone sent again (phones resend: nothing to fix)' },
      { alarm: true, at: '2026-12-17T05:00:00Z', ip: '10.8.0.6', reason: 'a device outside your local network (a VPN or a guest network?)' },
    ];
    const states = [
      ['allowed', 'Windows Firewall lets phones reach Quillora on this network.', false],
      ['blocked', 'Windows Firewall blocks Quillora on this network. This happens when Cancel was clicked on the Windows Firewall prompt.', true],
      ['no rule', 'Windows Firewall has no rule for Quillora on this network yet, so it blocks phones.', true],
      ['off', 'Windows Firewall is off on this network.', false],
      ['unknown', 'Quillora could not read the Windows Firewall settings.', false],
      ['something else', 'Quillora could not read the Windows Firewall settings.', false],
    ];
    for (const [firewall, line, button] of states) {
      const doc = {
        addresses: [{ ip: '192.168.1.20', network: 'Home (Wi-Fi)' }, { ip: '10.0.0.5' }], public: true, firewall, refused,
      };
      const beforeLoad = (page) => page.route('**/local/connection', (route) => route.fulfill({ json: doc }));
      await withPage(program.url + '&tab=phones', async (page) => {
        await eventually(async () => assert.equal(await text(page.locator('#conn-firewall p')), line));
        assert.equal(await page.getByRole('button', { name: 'Let phones connect' }).count(), button ? 1 : 0, firewall);
        assert.deepEqual(await page.locator('#conn-addresses p').allTextContents(), [
          'Phones reach this PC at 192.168.1.20:8790 on Home (Wi-Fi).',
          'Phones reach this PC at 10.0.0.5:8790.',
          'Windows treats this network as Public and blocks phones: use Make it Private above.',
        ]);
        const rows = await refusedRows(page);
        assert.deepEqual(rows.map((r) => r.cells.slice(1)), refused.map((r) => [r.ip, r.reason]));
        assert.deepEqual(rows.map((r) => r.calm), [false, true, false]);
        // axe-core is slow: one state with the button and one without.
        if (firewall === 'blocked' || firewall === 'allowed') {
          assert.deepEqual(await seriousViolations(page, '#connection'), [], firewall);
        }
      }, { beforeLoad });
    }
  });

  test('without an address or refusals the panel says so, in both colour schemes, without serious accessibility faults', TEST_TIMEOUT, async () => {
    const empty = { addresses: [], public: false, firewall: 'unknown', refused: [] };
    for (const colorScheme of ['light', 'dark']) {
      const beforeLoad = (page) => page.route('**/local/connection', (route) => route.fulfill({ json: empty }));
      await withPage(program.url + '&tab=phones', async (page) => {
        await eventually(async () => assert.deepEqual(await page.locator('#conn-addresses p').allTextContents(), [
          'This PC has no private IPv4 address, so phones cannot reach it. Connect it to your Wi-Fi or wired network (not a guest network).']));
        assert.equal(await text(page.locator('#refused-empty')), 'No refused requests since Quillora started.');
        assert.equal(await page.locator('#refused-empty').isVisible(), true);
        assert.deepEqual(await seriousViolations(page, '#connection'), [], colorScheme);
      }, { beforeLoad, colorScheme });
    }
  });

  test('"Let phones connect" asks for the prompt, reports the outcome and reads the firewall again', TEST_TIMEOUT, async () => {
    const outcomes = [
      [{ status: 500, json: { error: 'the Windows prompt was closed' } }, 'blocked', 'the Windows prompt was closed'],
      [{ status: 200, json: { ok: true } }, 'allowed', 'Phones can reach Quillora through Windows Firewall now. Try your phone again.'],
    ];
    for (const [answer, after, toast] of outcomes) {
      let fixed = false;
      let reads = 0;
      let readsAtFix = -1;
      const beforeLoad = async (page) => {
        await page.route('**/local/connection', (route) => {
          reads++;
          return route.fulfill({ json: { addresses: [], public: false, firewall: fixed ? after : 'blocked', refused: [] } });
        });
        await page.route('**/local/firewall', (route) => {
          assert.equal(route.request().method(), 'POST');
          readsAtFix = reads;
          fixed = true;
          return route.fulfill(answer);
        });
      };
      await withPage(program.url + '&tab=phones', async (page) => {
        const button = page.getByRole('button', { name: 'Let phones connect' });
        await eventually(async () => assert.equal(await button.count(), 1));
        await button.click();
        await eventually(async () => assert.deepEqual(await toasts(page), ['Click Yes on the Windows prompt.', toast]));
        await eventually(async () => assert.ok(reads > readsAtFix && readsAtFix >= 1, `read ${reads} times, fixed at ${readsAtFix}`));
        const line = after === 'allowed' ? 'Windows Firewall lets phones reach Quillora on this network.'
          : 'Windows Firewall blocks Quillora on this network. This happens when Cancel was clicked on the Windows Firewall prompt.';
        await eventually(async () => assert.equal(await text(page.locator('#conn-firewall p')), line));
        if (after === 'blocked') assert.equal(await button.isEnabled(), true);
      }, { beforeLoad });
    }
  });
});

describe('settings page in many tabs at once', () => {
  let program;
  const held = [];
  before(async () => {
    program = await startProgram();
  }, HOOK_TIMEOUT);
  after(async () => {
    for (const socket of held) socket.destroy();
    await closeBrowsers();
    if (program) {
      await program.stop();
      program.cleanup();
    }
  });

  // Every client of the page is on 127.0.0.1: open tabs' kept-alive and
  // polling connections, and any local process holding idle ones, must
  // never lock a new tab out.
  test('ten tabs beside eight idle connections each load and keep their state current', { timeout: 180_000 }, async () => {
    for (let i = 0; i < 8; i++) {
      held.push(await new Promise((resolve, reject) => {
        const socket = net.connect(8791, '127.0.0.1', () => resolve(socket));
        socket.once('error', reject);
      }));
    }
    const pages = [];
    try {
      for (let i = 0; i < 10; i++) {
        const page = await openPage(program.url);
        pages.push(page);
        await eventually(async () => assert.equal(await page.locator('#address-line').isVisible(), true), 20_000);
        assert.equal(await statusText(page), '', `tab ${i + 1}`);
      }
      // A change made elsewhere reaches every open tab through its polling.
      assert.equal((await api(program, '/local/settings', { pcName: 'Tenth tab PC' })).status, 200);
      for (const [i, page] of pages.entries()) {
        await eventually(async () => assert.equal(await page.locator('.js-name').first().textContent(), 'Tenth tab PC', `tab ${i + 1}`), 20_000);
        assert.equal(await statusText(page), '', `tab ${i + 1}`);
      }
      for (const page of pages) assert.deepEqual(page.errors, [], 'script errors or outside loads on the page');
    } finally {
      for (const page of pages) await page.close();
    }
  });
});
