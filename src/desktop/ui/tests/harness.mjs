// Serves the built page on 127.0.0.1, opens it in Debian's chromium with the
// scripted host injected, and offers the small waits the tests share.
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { colourStats, readPng } from './png.mjs';
import { installTestHost } from './test_host.js';

const PAGE_DIR = process.env.TOVU_UI_PAGE_DIR;
const SHOT_DIR = process.env.TOVU_UI_SHOT_DIR;

// The window's policy: scripts and styles only from the page itself.
const CSP = "default-src 'self'; style-src 'self' 'unsafe-inline'; media-src 'self'";

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

// One second of silence, so the preview's player has something to play.
function silentWav() {
  const rate = 8000;
  const data = Buffer.alloc(rate * 2);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

function pageFiles() {
  assert.ok(PAGE_DIR, 'TOVU_UI_PAGE_DIR names the built page');
  const files = new Map([['/', 'index.html'], ['/index.html', 'index.html']]);
  for (const name of readdirSync(path.join(PAGE_DIR, 'assets'))) files.set(`/assets/${name}`, `assets/${name}`);
  return files;
}

async function startServer() {
  const files = pageFiles();
  const wav = silentWav();
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname.startsWith('/media/')) {
      res.writeHead(200, { 'Content-Type': 'audio/wav', 'Content-Length': wav.length });
      res.end(wav);
      return;
    }
    const file = files.get(url.pathname);
    if (url.pathname === '/favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      'Content-Type': TYPES[path.extname(file)],
      'Content-Security-Policy': CSP,
    });
    res.end(readFileSync(path.join(PAGE_DIR, file)));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--autoplay-policy=no-user-gesture-required', '--mute-audio'],
  });
}

export const LANGUAGES = [
  ['es', 'Spanish'],
  ['fr', 'French'],
  ['de', 'German'],
  ['it', 'Italian'],
  ['pt', 'Portuguese'],
];

// A back-end at rest: onboarded, nothing missing, no update, no assistant.
export function backend(overrides = {}) {
  const ok = (result) => ({ result });
  return {
    commands: {
      languages: ok(LANGUAGES),
      get_settings: ok({ gpu: null, targetLang: null, voice: null, analytics: null, checkUpdates: null }),
      check_updates: ok({ latest: '0.7.0', url: null, notes: null, updateAvailable: false, updateRequired: false }),
      mcp_info: ok({ exe: null, claudeInstalled: false, claudeConfigured: false, snippet: null }),
      voices: ok(['alba', 'lola']),
      missing_models: ok([]),
      onboarded: ok(true),
      set_onboarded: ok(null),
      set_settings: ok(null),
      download_models: ok(null),
      cancel_download: ok(null),
      cancel_job: ok(null),
      export_file: ok(null),
      preview_played: ok(null),
      settings_opened: ok(null),
      open_update_url: ok(null),
      mcp_add_claude: ok(null),
      mcp_remove_claude: ok(null),
      dbg_log: ok(null),
      ...overrides,
    },
  };
}

// One server and one browser for a test file. Returns `open(script, options)`, which
// opens the page with the scripted host; page errors, console errors and
// policy violations are collected for `finish` to check.
export function pageOpener() {
  let server;
  let browser;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return (script, options) => openPage(browser, server, script, options);
}

// `options.platform` stands in for the browser's own `navigator.platform`.
async function openPage(browser, server, script, options = {}) {
  const page = await browser.newPage({ viewport: { width: 1020, height: 720 }, locale: 'en-US' });
  // Generous: the suite may share the machine with heavy builds and tests.
  page.setDefaultTimeout(15000);
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  if (options.platform) {
    await page.addInitScript((platform) => {
      Object.defineProperty(Navigator.prototype, 'platform', { get: () => platform });
    }, options.platform);
  }
  await page.addInitScript(installTestHost, script);
  await page.goto(server.url);
  return { page, problems };
}

export async function finish({ page, problems }) {
  await page.close();
  assert.deepEqual(problems, []);
}

// Arguments of every call of one command so far.
export function calls(page, command) {
  return page.evaluate(
    (name) => window.testHost.calls.filter((call) => call.command === name).map((call) => call.args),
    command,
  );
}

export async function waitForCall(page, command, count = 1) {
  await page.waitForFunction(
    ([name, n]) => window.testHost.calls.filter((call) => call.command === name).length >= n,
    [command, count],
  );
  return calls(page, command);
}

export function emit(page, event, payload) {
  return page.evaluate(([name, data]) => window.testHost.emit(name, data), [event, payload]);
}

export function answer(page, command, reply) {
  return page.evaluate(([name, data]) => window.testHost.answer(name, data), [command, reply]);
}

// The visible text of an element, white space collapsed as shown.
export async function textOf(locator) {
  return (await locator.innerText()).replace(/\s+/g, ' ').trim();
}

// Lets pending promise callbacks and renders run, for checks that something
// did NOT happen.
export async function settle(page) {
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
}

// Saves a screenshot for people to look at and checks it shows a rendered page:
// many colours, and a fair number of pixels in the given theme colour.
export async function checkScreenshot(page, name, themeColour) {
  const png = await page.screenshot();
  if (SHOT_DIR) {
    mkdirSync(SHOT_DIR, { recursive: true });
    writeFileSync(path.join(SHOT_DIR, `${name}.png`), png);
  }
  const stats = colourStats(readPng(png), themeColour);
  assert.ok(stats.colours > 50, `${name}: only ${stats.colours} colours`);
  assert.ok(stats.near > 500, `${name}: ${stats.near} pixels in the theme colour`);
}
