// What the project's browser tests share: npm packages pinned by a
// package-lock.json installed once into a cache folder, Debian's Chromium
// started headless through Playwright's driver, pages opened with their
// console collected, folders served to a page under a made-up origin, and
// scripts evaluated in it.
//
//   import * as browser from '<this folder>/browser.mjs';
//   const viewers = await browser.installPackages('<folder with package.json and package-lock.json>');
//   await browser.withBrowser(async (context) => {
//     const page = await browser.openPage(context, 'file:///...');
//     ... page.evaluate(...), page.console ...
//   });
//
// A test script ends through browser.main(), which prints its report as one
// JSON object on standard output and exits 0, or exits 77 (BrowserUnavailable:
// no Chromium, no Node.js packages to be had) or 1 (anything else) with one
// line on standard error. vrk/testing/browser.h runs such a script from a
// C++ test.
//
// Settings: BROWSER_TESTS_CHROMIUM, the browser's path (default: chromium or
// chromium-browser on PATH); BROWSER_TESTS_PACKAGES, the folder of installed
// packages (default: target/npm in the repository).
import {execFileSync} from 'node:child_process';
import {createHash} from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath, pathToFileURL} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repository = path.resolve(here, '../../..');

// What a test cannot get on this machine: it is skipped, not failed.
export class BrowserUnavailable extends Error {}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Installs the packages that `folder`'s package-lock.json pins, as `npm ci`
// does, into a folder of the cache named by the lock's hash, once: later
// calls, from this process or another, find them there. Concurrent first
// calls take turns on a lock folder. Returns the node_modules folder.
export async function installPackages(folder) {
  const lock = fs.readFileSync(path.join(folder, 'package-lock.json'));
  const manifest = fs.readFileSync(path.join(folder, 'package.json'));
  const name = JSON.parse(manifest).name;
  const key = createHash('sha256').update(manifest).update(lock).digest('hex').slice(0, 16);
  const cache = process.env.BROWSER_TESTS_PACKAGES || path.join(repository, 'target', 'npm');
  const target = path.join(cache, `${name}-${key}`);
  const modules = path.join(target, 'node_modules');
  if (fs.existsSync(path.join(target, 'installed'))) return modules;

  fs.mkdirSync(cache, {recursive: true});
  const lockFolder = `${target}.lock`;
  for (let waited = 0;; waited += 200) {
    try {
      fs.mkdirSync(lockFolder);
      break;
    } catch (error) {
      if (error.code !== 'EEXIST') throw error;
      // Another install is under way; one older than ten minutes died.
      const age = Date.now() - fs.statSync(lockFolder, {throwIfNoEntry: false})?.mtimeMs;
      if (age > 600_000) fs.rmSync(lockFolder, {recursive: true, force: true});
      if (waited > 900_000) throw new Error(`waited too long for ${lockFolder}`);
      await sleep(200);
    }
  }
  try {
    if (fs.existsSync(path.join(target, 'installed'))) return modules;
    const scratch = fs.mkdtempSync(`${target}.tmp-`);
    try {
      fs.writeFileSync(path.join(scratch, 'package.json'), manifest);
      fs.writeFileSync(path.join(scratch, 'package-lock.json'), lock);
      try {
        // No install scripts: no package may fetch anything of its own.
        execFileSync('npm', ['ci', '--ignore-scripts', '--no-audit', '--no-fund', '--loglevel=error'],
                     {cwd: scratch, stdio: ['ignore', 'ignore', 'pipe'], timeout: 600_000});
      } catch (error) {
        const why = error.code === 'ENOENT' ? 'npm is not installed' : String(error.stderr || error.message).trim();
        throw new BrowserUnavailable(`cannot install the packages of ${folder}: ${why.split('\n').slice(-3).join(' ')}`);
      }
      fs.writeFileSync(path.join(scratch, 'installed'), '');
      fs.rmSync(target, {recursive: true, force: true});
      fs.renameSync(scratch, target);
    } finally {
      fs.rmSync(scratch, {recursive: true, force: true});
    }
  } finally {
    fs.rmSync(lockFolder, {recursive: true, force: true});
  }
  return modules;
}

// The Chromium to start: BROWSER_TESTS_CHROMIUM, or the first of chromium and
// chromium-browser on PATH; null when there is none.
export function findChromium() {
  if (process.env.BROWSER_TESTS_CHROMIUM) return process.env.BROWSER_TESTS_CHROMIUM;
  for (const folder of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(folder || '.', name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  return null;
}

// Chromium's flags for a machine without a network: nothing of the browser's
// own reaches out, and the profile is a fresh folder.
const kFlags = [
  '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

// Starts Chromium headless with a fresh profile folder, hands its browser
// context to `use` and closes it, and removes the folder, whatever `use`
// does. Returns what `use` returns. `options` go to the context as
// Playwright takes them, e.g. {javaScriptEnabled: false} to see a page as a
// reader with scripts off does.
export async function withBrowser(use, options = {}) {
  const executablePath = findChromium();
  if (!executablePath) throw new BrowserUnavailable('no Chromium: install Debian\'s chromium or set BROWSER_TESTS_CHROMIUM');
  const modules = await installPackages(here);
  const {chromium} = await import(pathToFileURL(path.join(modules, 'playwright-core', 'index.mjs')).href);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vrk-chromium-'));
  // Chromium refuses to start as root with its sandbox; users are not root.
  const args = [...kFlags, ...(process.getuid?.() === 0 ? ['--no-sandbox'] : [])];
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {...options, executablePath, headless: true, args, acceptDownloads: true});
    return await use(context);
  } finally {
    await context?.close();
    fs.rmSync(profile, {recursive: true, force: true});
  }
}

// Serves each folder of `folders` (URL prefix -> folder) to the pages of
// `context` from the made-up origin http://vrk.test/: a request for
// http://vrk.test/<prefix>/<path> gets that file, any other request under
// the origin a 404. Pages of a real origin may load module scripts, which
// file: URLs may not.
export const kOrigin = 'http://vrk.test';
export async function serveFolders(context, folders) {
  const types = {'.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.json': 'application/json',
                 '.css': 'text/css', '.wasm': 'application/wasm', '.svg': 'image/svg+xml'};
  await context.route(`${kOrigin}/**`, async (route) => {
    const url = new URL(route.request().url());
    const [, prefix, ...rest] = decodeURIComponent(url.pathname).split('/');
    const folder = folders[prefix];
    const file = folder && path.resolve(folder, ...rest);
    if (!file || !file.startsWith(path.resolve(folder) + path.sep) || !fs.existsSync(file) ||
        !fs.statSync(file).isFile()) {
      await route.fulfill({status: 404, body: 'not found'});
      return;
    }
    await route.fulfill({status: 200, contentType: types[path.extname(file)] || 'application/octet-stream',
                         body: fs.readFileSync(file)});
  });
}

// A new page of `context` at `url`, once loaded; page.console collects
// every console message ({type, text, url}: the address of the script
// that wrote it, when known) and every uncaught error (type 'pageerror')
// from the start.
export async function openPage(context, url) {
  const page = await context.newPage();
  page.console = [];
  page.on('console', (message) => {
    page.console.push({type: message.type(), text: message.text(), url: message.location().url || ''});
  });
  page.on('pageerror', (error) => page.console.push({type: 'pageerror', text: String(error), url: ''}));
  await page.goto(url);
  return page;
}

// Runs `script` (an async function returning a JSON-able report) and ends
// the process as the C++ side expects.
export async function main(script) {
  try {
    const report = await script(process.argv.slice(2));
    // A pipe takes the text in pieces: the process ends once all of it has gone.
    await new Promise((resolve) => process.stdout.write(JSON.stringify(report) + '\n', resolve));
    process.exit(0);
  } catch (error) {
    const text = error instanceof BrowserUnavailable ? `unavailable: ${error.message}` : `failed: ${error.stack || error}`;
    await new Promise((resolve) => process.stderr.write(text + '\n', resolve));
    process.exit(error instanceof BrowserUnavailable ? 77 : 1);
  }
}
