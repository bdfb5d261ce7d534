// `kestrane serve` on a temporary state directory and a port the system picks, with an API
// token and an administrator made through the command line as a person would make them.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const execFileP = promisify(execFile);

export const ADMIN = Object.freeze({ login: 'admin', password: 'correct horse 9' });

// Generous for a loaded machine running a sanitizer build; only a broken build waits this long.
const PATIENCE_MS = 60_000;
// The service's log is kept for failure messages, up to this many characters (the newest).
const LOG_KEPT = 1 << 20;

export function binary() {
  const bin = process.env.KESTRANE_BIN;
  if (!bin) {
    throw new Error('KESTRANE_BIN is not set: run the browser tests through CTest, or set it to a built kestrane');
  }
  return bin;
}

// Runs one `kestrane` command line against the configuration; resolves to its standard output.
async function cli(config, args, env = {}) {
  try {
    const { stdout } = await execFileP(binary(), [...args, '-config', config], {
      env: { ...process.env, ...env },
      timeout: PATIENCE_MS,
    });
    return stdout;
  } catch (err) {
    throw new Error(`kestrane ${args.join(' ')} failed: ${err.message}\n${err.stderr ?? ''}`);
  }
}

// Starts the service. `users` are the accounts made before it starts (default: ADMIN).
// Resolves to { url, token, config, dir, log(), addUser(login, password), api(method, path,
// body), stop() }; api() sends a JSON request under /api/v1 with the token and resolves to the
// answer's JSON (null when empty), failing on any answer outside 2xx; stop() ends the service
// with SIGTERM, removes the directory and throws when it did not exit with status 0.
export async function startServe({ users = [ADMIN] } = {}) {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'kestrane-browser-'));
  const config = path.join(dir, 'kestrane.yaml');
  // JSON strings are YAML's double-quoted strings: any temporary path reads back as written.
  await writeFile(
    config,
    'listen: 127.0.0.1:0\n' +
      `state: ${JSON.stringify(path.join(dir, 'state'))}\n` +
      `secret_key: ${JSON.stringify(path.join(dir, 'secret.key'))}\n`,
  );
  const addUser = (login, password) => cli(config, ['user', 'add', login], { KESTRANE_PASSWORD: password });

  let child;
  try {
    const token = (await cli(config, ['token', 'init'])).split('\n')[0].trim();
    for (const u of users) await addUser(u.login, u.password);

    child = spawn(binary(), ['serve', '-config', config], { stdio: ['ignore', 'ignore', 'pipe'] });
    const url = `http://${await listening(child)}`;
    return {
      url,
      token,
      config,
      dir,
      log: () => child.log,
      addUser,
      api: (method, address, body) => api(url, token, method, address, body),
      stop: () => stop(child, dir),
    };
  } catch (err) {
    if (child && child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await rm(dir, { recursive: true, force: true });
    throw err;
  }
}

async function api(url, token, method, address, body) {
  const res = await fetch(new URL(`/api/v1${address}`, url), {
    method,
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  assert.ok(res.ok, `${method} ${address} answered ${res.status}: ${text}`);
  return text ? JSON.parse(text) : null;
}

// Resolves to the address of the service's "listening" record ("msg=listening addr=…"), which
// names the port the system picked; rejects when the service exits or is slow to start.
function listening(child) {
  child.log = '';
  // 'close' rather than 'exit': by then every line the service wrote has been read.
  child.exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  // Nothing may outlive the test process, whatever way it ends.
  const reap = () => child.kill('SIGKILL');
  process.on('exit', reap);
  child.on('exit', () => process.off('exit', reap));

  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`kestrane serve did not listen within ${PATIENCE_MS} ms:\n${child.log}`)), PATIENCE_MS);
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => {
      child.log = (child.log + text).slice(-LOG_KEPT);
      const m = /msg=listening addr=(\S+)/.exec(child.log);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`kestrane serve exited (status ${code}, signal ${signal}) before listening:\n${child.log}`));
    });
  });
}

async function stop(child, dir) {
  let ended;
  if (child.exitCode === null && child.signalCode === null) {
    child.kill('SIGTERM');
    const late = setTimeout(() => child.kill('SIGKILL'), PATIENCE_MS);
    ended = await child.exited;
    clearTimeout(late);
  } else {
    ended = await child.exited;
  }
  await rm(dir, { recursive: true, force: true });
  if (ended.code !== 0) {
    throw new Error(`kestrane serve ended with status ${ended.code}, signal ${ended.signal}:\n${child.log}`);
  }
}

// Resolves to what `probe` resolves to once that is truthy, asking every 250 ms; fails after
// `ms` milliseconds naming `what` it waited for.
export async function until(what, probe, ms = 60_000) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await probe();
    if (got) return got;
    if (Date.now() > end) throw new Error(`waited ${ms} ms for ${what}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}
