// The page test harness: Debian's chromium driven by puppeteer-core, the pages of src/ served by
// request interception under the manifest's content security policy, the shell's IPC object
// stubbed, and a fake clock. Every later page test builds on `launchBrowser` and `openPage`.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import puppeteer from 'puppeteer-core';
import { installTestEnvironment } from './in-page.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);

export const REPO_DIR = process.env.KELO_REPO_DIR || path.resolve(here, '../../../..');
export const SRC_DIR = path.join(REPO_DIR, 'src');
export const ORIGIN = 'http://kelo.localhost';
export const VERSION = process.env.KELO_VERSION || '0.0.0';
export const ARTIFACTS_DIR =
  process.env.KELO_PAGE_ARTIFACTS || path.join(REPO_DIR, 'build', 'test-artifacts', 'pages');
const POLICY_TOOL = process.env.KELO_PAGE_POLICY_TOOL || '';
const CHROMIUM = process.env.KELO_CHROMIUM || '/usr/bin/chromium';

// 2026-03-02 09:30:00 UTC: a fixed, ordinary moment for every fake clock.
export const DEFAULT_NOW = Date.UTC(2026, 2, 2, 9, 30, 0);

const MEDIA_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

function fakeTimersSource() {
  const file = require.resolve('@sinonjs/fake-timers');
  // The library is CommonJS; in the page it needs only the global object from its one dependency.
  return `(() => {
    const module = { exports: {} };
    const exports = module.exports;
    const require = (name) => {
      if (name === '@sinonjs/commons') return { global: window };
      throw new Error('not in a browser: ' + name);
    };
    ${fs.readFileSync(file, 'utf8')}
    Object.defineProperty(window, '__keloFakeTimers', { value: module.exports });
  })();`;
}

// The table key that serves a request path, as the program's own origin resolves it.
export function resolvePageKey(requestPath) {
  let trimmed = decodeURIComponent(requestPath.replace(/\/$/, ''));
  if (trimmed === '') trimmed = 'index.html';
  else if (trimmed.startsWith('/')) trimmed = trimmed.slice(1);
  for (const candidate of [trimmed, `${trimmed}.html`, `${trimmed}/index.html`]) {
    const file = path.join(SRC_DIR, candidate);
    if (file.startsWith(SRC_DIR + path.sep) && fs.existsSync(file) && fs.statSync(file).isFile()) {
      return `/${candidate}`;
    }
  }
  return '/index.html';
}

// What embedding does to a text file: the build's values go into their placeholders (the release
// page is empty unless a test sets it, as in a build without one).
export function embedText(text, { releasePage = '' } = {}) {
  return text.split('__KELO_VERSION__').join(VERSION).split('__KELO_RELEASE_PAGE__').join(releasePage);
}

function servePage(key, values = {}) {
  const file = path.join(SRC_DIR, key);
  const extension = path.extname(key);
  const headers = { 'Cache-Control': 'no-store' };
  let body;
  if (extension === '.html') {
    if (!POLICY_TOOL) throw new Error('KELO_PAGE_POLICY_TOOL is not set');
    const served = JSON.parse(execFileSync(POLICY_TOOL, [file, key], { encoding: 'utf8' }));
    headers['Content-Security-Policy'] = served.policy;
    body = embedText(served.body, values);
  } else if (['.js', '.css', '.svg'].includes(extension)) {
    body = embedText(fs.readFileSync(file, 'utf8'), values);
  } else {
    body = fs.readFileSync(file);
  }
  return { status: 200, contentType: MEDIA_TYPES[extension] || 'application/octet-stream', headers, body };
}

// `args`: further browser flags, e.g. an autoplay policy for a page that plays sound unprompted.
export async function launchBrowser({ args = [] } = {}) {
  return puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    // Chromium as root needs no sandbox; the other flags keep it off the network entirely.
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--no-default-browser-check',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-extensions',
      '--disable-default-apps',
      '--disable-domain-reliability',
      '--disable-features=Translate,OptimizationHints,MediaRouter',
      '--font-render-hinting=none',
      '--mute-audio',
      ...args,
    ],
  });
}

export class KeloPage {
  constructor(page, context) {
    this.page = page;
    this.context = context;
    this.pageErrors = [];
    this.consoleErrors = [];
    this.foreignRequests = [];
  }

  async evaluate(fn, ...args) {
    return this.page.evaluate(fn, ...args);
  }

  // Every recorded call, or those of one command: {cmd, args, settled, ok, result}.
  async calls(command) {
    const all = await this.page.evaluate(() => JSON.parse(JSON.stringify(window.__keloTest.calls)));
    return command ? all.filter((call) => call.cmd === command) : all;
  }

  async emit(event, payload = null) {
    return this.page.evaluate((e, p) => window.__keloTest.emit(e, p), event, payload);
  }

  // answer: {value}, {error}, {hold: true} or {sequence: [answers...]}; none: "not found".
  async setAnswer(command, answer) {
    await this.page.evaluate((c, a) => window.__keloTest.setAnswer(c, a), command, answer);
  }

  async release(command, answer) {
    return this.page.evaluate((c, a) => window.__keloTest.release(c, a), command, answer);
  }

  // Advances the fake clock, running timers and frames due on the way.
  async tick(ms) {
    await this.page.evaluate((m) => window.__keloClock.tickAsync(m), ms);
  }

  // Polls a page predicate in real time (the page's own timers are fake).
  async waitFor(predicate, arg, { timeout = 10000, message = 'condition' } = {}) {
    const deadline = Date.now() + timeout;
    for (;;) {
      if (await this.page.evaluate(predicate, arg)) return;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${message}`);
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  }

  // `options`: puppeteer's screenshot options, e.g. {omitBackground: true} for a transparent page.
  async screenshot(name, options = {}) {
    fs.mkdirSync(ARTIFACTS_DIR, { recursive: true });
    const file = path.join(ARTIFACTS_DIR, `${name}.png`);
    await this.page.screenshot({ ...options, path: file });
    return file;
  }

  async violations() {
    const seen = await this.page.evaluate(() => window.__keloTest.violations.slice()).catch(() => []);
    const fromConsole = this.consoleErrors.filter((text) => /Content Security Policy/i.test(text));
    return [...seen.map((v) => `${v.directive} blocked ${v.blocked} ${v.sample || ''}`.trim()), ...fromConsole];
  }

  // Closes the page; fails on a policy violation, an uncaught page error or a request that left
  // the program's origin.
  async close() {
    const violations = await this.violations();
    await this.context.close();
    const problems = [
      ...violations.map((v) => `policy violation: ${v}`),
      ...this.pageErrors.map((e) => `page error: ${e}`),
      ...this.foreignRequests.map((u) => `request outside the origin: ${u}`),
    ];
    if (problems.length) throw new Error(problems.join('\n'));
  }
}

// Opens a page of src/ in a fresh browser context. Options:
//   path           request path ("/" serves index.html)
//   answers        command -> answer for the stub (see KeloPage.setAnswer)
//   storage        local storage seeded before the page's scripts run
//   language       the browser language (navigator.language), "en-US" by default
//   viewport       {width, height}, 760 x 550 by default
//   reducedMotion  emulates the reduced-motion preference
//   fakeClock      true by default; `now` sets its start
//   releasePage    the release page built into the pages (none by default)
//   prepare        [[fn, arg], ...]: more self-contained functions run before the page's scripts,
//                  after the stub and the clock (a recording stand-in for a browser interface)
export async function openPage(browser, options = {}) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  const kelo = new KeloPage(page, context);
  page.on('pageerror', (error) => kelo.pageErrors.push(String(error && error.message ? error.message : error)));
  page.on('console', (message) => {
    if (message.type() === 'error') kelo.consoleErrors.push(message.text());
  });
  const { width = 760, height = 550 } = options.viewport || {};
  await page.setViewport({ width, height });
  if (options.reducedMotion) {
    await page.emulateMediaFeatures([{ name: 'prefers-reduced-motion', value: 'reduce' }]);
  }
  await page.setRequestInterception(true);
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.protocol === 'data:') return request.continue();
    if (url.origin !== ORIGIN) {
      kelo.foreignRequests.push(request.url());
      return request.abort('blockedbyclient');
    }
    try {
      return request.respond(servePage(resolvePageKey(url.pathname), { releasePage: options.releasePage }));
    } catch (error) {
      kelo.pageErrors.push(`serving ${url.pathname}: ${error.message}`);
      return request.respond({ status: 500, body: String(error.message) });
    }
  });
  const fakeClock = options.fakeClock !== false;
  if (fakeClock) await page.evaluateOnNewDocument(fakeTimersSource());
  await page.evaluateOnNewDocument(installTestEnvironment, {
    language: options.language || 'en-US',
    storage: options.storage || {},
    answers: options.answers || {},
    fakeClock,
    now: options.now ?? DEFAULT_NOW,
  });
  for (const [fn, arg] of options.prepare || []) await page.evaluateOnNewDocument(fn, arg);
  await page.goto(`${ORIGIN}${options.path || '/'}`, { waitUntil: 'domcontentloaded' });
  return kelo;
}

// Runs `body` with an open page and closes it, so every test fails on policy violations, page
// errors and requests that leave the origin.
export async function withPage(browser, options, body) {
  const kelo = await openPage(browser, options);
  let failure = null;
  try {
    await body(kelo);
  } catch (error) {
    failure = error;
  }
  try {
    await kelo.close();
  } catch (error) {
    if (!failure) failure = error;
  }
  if (failure) throw failure;
}
