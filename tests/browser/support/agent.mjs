// A stand-in for a machine's agent: it mints a join token through the API, enrols through the
// agent ingress and pushes one sample a second until stopped: CPU, memory with swap, network,
// disk, load, the accounts (a few of them busy), volumes, sensors and core frequencies.
// `logins` and `mounts` name what the walks report, so a test can put any text there.

async function call(base, method, path, body, bearer) {
  const r = await fetch(new URL(path, base), {
    method,
    headers: { 'Content-Type': 'application/json', ...(bearer ? { Authorization: `Bearer ${bearer}` } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

// One sample at `ts` (ms). `n` counts the samples pushed, so the figures move a little.
export function agentSample(ts, n, { logins, busy, mounts }) {
  const GiB = 1073741824;
  const MiB = 1048576;
  const wave = Math.sin(n / 5);
  return {
    ts: new Date(ts).toISOString(),
    cpu: Math.round(350 + 150 * wave),
    iowait: 20,
    load1: 180,
    load5: 150,
    load15: 120,
    mem_total: 16 * GiB,
    mem_used: 9 * GiB,
    mem_avail: 6 * GiB,
    mem_free: 2 * GiB,
    mem_buffers: 1 * GiB,
    mem_cached: 4 * GiB,
    swap_used: 512 * MiB,
    swap_total: 4 * GiB,
    net_rx: Math.round(2e6 + 1e6 * wave),
    net_tx: Math.round(5e6 + 2e6 * wave),
    disk_read: 3e6,
    disk_write: 1e4,
    disk_busy: 250,
    extra: {
      users: logins.map((name, i) => ({
        name,
        uid: 1000 + i,
        cpu: i < busy ? 400 + i * 50 : i % 3 === 0 ? 2 : 0,
        rss: i < busy ? 600 * MiB : 20 * MiB,
      })),
      mounts: mounts.map((path, i) => ({ path, total: 100 * GiB, used: (40 + 10 * i) * GiB })),
      temps: { 'Package id 0': 52, 'Core 0': 49 },
      cores: [2400, 2450, 1200, 3100],
    },
  };
}

// Starts pushing for host `host` (which must exist). Resolves to { stop(), pushed() }.
export async function startAgent({ url, token, host, logins, busy = 3, mounts = ['/', '/srv'] }) {
  const join = await call(url, 'POST', '/api/v1/agents/tokens', { host }, token);
  const enrolled = await call(url, 'POST', '/agent/v1/enrol', { token: join.token, name: host, version: '1.0', info: { memory: 16, cores: 4 } });
  const credential = enrolled.credential;
  let n = 0;
  let stopped = false;
  let failure = null;
  const push = async () => {
    const body = { version: '1.0', interval: 1, samples: [agentSample(Date.now(), n++, { logins, busy, mounts })], info: { memory: 16, cores: 4 } };
    await call(url, 'POST', '/agent/v1/push', body, credential);
  };
  await push();
  const timer = setInterval(() => {
    if (stopped) return;
    push().catch((e) => {
      failure = e;
    });
  }, 1000);
  return {
    pushed: () => n,
    failure: () => failure,
    stop: () => {
      stopped = true;
      clearInterval(timer);
    },
  };
}
