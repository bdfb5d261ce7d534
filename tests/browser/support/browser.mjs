// Debian's Chromium headless shell, driven by the pinned playwright-core. The browser is never
// downloaded: a machine without it fails the browser tests with the package to install. The
// shell renders pages as the full browser does, without the full browser's own windows and
// pages, at about two thirds of its CPU per suite.
import { accessSync, constants } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

export const DEFAULT_CHROMIUM = '/usr/bin/chromium-headless-shell';

// The tests run as root, where Chromium's sandbox cannot start. The rest keep the browser from
// reaching out on its own (updates, sync, field trials, safe browsing lists, QUIC probes), so
// every request it makes is one a page under test asked for. Playwright gives every launch a
// fresh temporary profile (--user-data-dir) and refuses one among these flags.
export const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--headless',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--no-default-browser-check',
  '--no-proxy-server',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-domain-reliability',
  '--disable-sync',
];

// The Chromium binary to drive: KESTRANE_CHROMIUM, else Debian's. Throws, naming the package,
// when it is not there.
export function chromiumPath(env = process.env) {
  const file = env.KESTRANE_CHROMIUM || DEFAULT_CHROMIUM;
  try {
    accessSync(file, constants.X_OK);
  } catch {
    throw new Error(
      `no Chromium at ${file}: install Debian's package "chromium-headless-shell" ` +
        '(apt-get install chromium-headless-shell; ' +
        '`make test-deps` does) or set KESTRANE_CHROMIUM to a Chromium binary. ' +
        'The browser tests never download a browser.',
    );
  }
  return file;
}

// playwright-core as the CTest fixture installed it into the build tree
// (KESTRANE_BROWSER_MODULES), else as resolved from this folder.
function playwright() {
  const dir = process.env.KESTRANE_BROWSER_MODULES;
  const require = createRequire(dir ? path.join(dir, 'package.json') : import.meta.url);
  try {
    return require('playwright-core');
  } catch (err) {
    throw new Error(
      `playwright-core is not installed${dir ? ` in ${dir}` : ''}: run the tests through CTest, ` +
        `whose fixture Browser.Install runs npm ci (${err.message})`,
    );
  }
}

// A headless Chromium; close it when done.
export async function launch() {
  const executablePath = chromiumPath();
  const { chromium } = playwright();
  return chromium.launch({ executablePath, headless: true, args: CHROMIUM_FLAGS, timeout: 60_000 });
}
