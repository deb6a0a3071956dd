// The whole login in a real browser: gorva login prints its link, headless Chromium opens the
// sim's workspace page and clicks Approve or Deny, the redirect lands on the client's loopback
// listener, and the next gorva whoami is signed with the new key and verified by the sim.
//
//   GORVA_BIN=.../gorva GORVA_SIM=.../gorva-sim node --test login.test.mjs

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const gorva = process.env.GORVA_BIN;
const simBin = process.env.GORVA_SIM;
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';

// playwright-core from the lock file, installed on first use; the browser is Debian's.
if (!existsSync(join(here, 'node_modules', 'playwright-core'))) {
  execFileSync('npm', ['ci', '--no-audit', '--no-fund', '--loglevel=error'], { cwd: here, stdio: 'inherit' });
}
const { chromium } = await import('playwright-core');

// Resolves with the first line of a stream that passes the test, or rejects after ms.
function lineOf(stream, pass, ms, what) {
  return new Promise((resolve, reject) => {
    let buf = '';
    const timer = setTimeout(() => {
      stream.off('data', onData);
      reject(new Error(`no ${what} within ${ms} ms; got: ${buf}`));
    }, ms);
    function onData(chunk) {
      buf += chunk;
      for (const line of buf.split('\n').slice(0, -1)) {
        if (pass(line)) {
          clearTimeout(timer);
          stream.off('data', onData);
          resolve(line);
          return;
        }
      }
    }
    stream.setEncoding('utf8');
    stream.on('data', onData);
  });
}

// A child with its whole output collected; exited resolves with the code, bounded by ms.
function start(program, args, env) {
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (d) => (out.stdout += d));
  child.stderr.on('data', (d) => (out.stderr += d));
  const closed = new Promise((resolve) => child.on('close', (code) => resolve(code)));
  child.exited = (ms) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        child.kill('SIGKILL');
        reject(new Error(`${program} ${args.join(' ')} did not end within ${ms} ms`));
      }, ms);
      closed.then((code) => {
        clearTimeout(timer);
        resolve({ code, ...out });
      });
    });
  return child;
}

let sim, simURL, browser, root;
const children = [];

before(async () => {
  assert.ok(gorva && simBin, 'GORVA_BIN and GORVA_SIM name the programs');
  root = mkdtempSync(join(tmpdir(), 'gorva-browser-'));
  sim = start(simBin, ['--listen', '127.0.0.1:0', '--state', join(root, 'state')], { PATH: process.env.PATH });
  simURL = await lineOf(sim.stdout, (l) => l.startsWith('http://'), 10000, 'sim address');
  const seeded = await fetch(`${simURL}/_sim/seed`, {
    method: 'POST',
    body: JSON.stringify({
      users: [{ email: 'ann@example.com' }],
      tenants: [{ name: 'acme', members: [{ email: 'ann@example.com', role: 'owner' }] }],
    }),
  });
  assert.equal(seeded.status, 200);
  // playwright passes --no-sandbox itself, so this also runs as root without a display.
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true });
});

after(async () => {
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
  if (browser) await browser.close();
  if (sim) {
    sim.kill('SIGTERM');
    await sim.exited(5000).catch(() => {});
  }
  if (root) rmSync(root, { recursive: true, force: true });
});

// A device of its own: a HOME without a key, so that login makes one.
function device(name) {
  const home = join(root, name);
  for (const d of ['.ssh', '.config', '.cache']) mkdirSync(join(home, d), { recursive: true, mode: 0o700 });
  return {
    home,
    env: {
      PATH: process.env.PATH,
      HOME: home,
      XDG_CONFIG_HOME: join(home, '.config'),
      XDG_CACHE_HOME: join(home, '.cache'),
      GORVA_API: simURL,
      GORVA_WORKSPACE: simURL,
    },
  };
}

// Starts gorva login and opens its link in a new page; gives the page, the child and the link.
async function loginInBrowser(dev) {
  const login = start(gorva, ['login', '--no-browser', '--name', 'laptop'], dev.env);
  children.push(login);
  const line = await lineOf(login.stdout, (l) => l.startsWith('  http'), 20000, 'login link');
  const link = line.trim();
  const page = await browser.newPage();
  const listener = `http://127.0.0.1:${new URL(link).searchParams.get('port')}`;
  const toListener = [];
  page.on('request', (r) => r.url().startsWith(listener) && toListener.push(new URL(r.url()).pathname));
  await page.goto(link);
  await page.fill('#email', 'ann@example.com');
  return { page, login, link, toListener };
}

test('Approve logs the device in, and its key signs the next call', { timeout: 60000 }, async () => {
  const dev = device('approve');
  const { page, login, link, toListener } = await loginInBrowser(dev);
  const fp = new URL(link).searchParams.get('fp');
  assert.equal(await page.textContent('#fp'), fp);

  await Promise.all([page.waitForURL(/127\.0\.0\.1:\d+\/callback\?code=/), page.click('#approve')]);
  assert.equal(await page.title(), 'Gorva CLI');
  assert.equal(await page.textContent('h1'), 'Approval sent to the CLI');
  assert.equal(await page.textContent('main code'), 'gorva whoami');
  // The browser's icon request reached the listener too, and did not end the login early.
  await page.waitForTimeout(200);

  const r = await login.exited(30000);
  assert.equal(r.stderr, '');
  assert.equal(r.code, 0);
  assert.equal(
    r.stdout.split('\n').slice(-2)[0],
    `logged in as acme (ann@example.com) with the key laptop: ssh <vm>.acme.gorva.cloud works now (ssh settings in ${dev.home}/.ssh/gorva.conf)`,
  );
  assert.ok(r.stdout.startsWith(`made a new SSH key: ${dev.home}/.ssh/id_ed25519\n`), r.stdout);
  assert.ok(toListener.includes('/callback'), toListener.join(' '));
  assert.match(readFileSync(join(dev.home, '.ssh/id_ed25519.pub'), 'utf8'), / gorva\n$/);
  await page.close();

  const who = await start(gorva, ['whoami'], dev.env).exited(30000);
  assert.equal(who.code, 0, who.stderr);
  assert.ok(who.stdout.startsWith('tenant acme (ann@example.com): 0 VMs, 1 keys\n'), who.stdout);
  const calls = await (await fetch(`${simURL}/_sim/calls`)).json();
  const last = calls.result.at(-1);
  assert.equal(last.op, 'whoami');
  assert.equal(last.auth, 'token');
  assert.equal(last.ok, true);
  assert.equal(last.credential, fp);
});

test('Deny ends the login with its message', { timeout: 60000 }, async () => {
  const dev = device('deny');
  const { page, login } = await loginInBrowser(dev);
  await Promise.all([page.waitForURL(/127\.0\.0\.1:\d+\/callback\?error=access_denied/), page.click('#deny')]);
  assert.equal(await page.textContent('h1'), 'Sign-in cancelled');
  await page.close();
  const r = await login.exited(30000);
  assert.equal(r.code, 1);
  assert.equal(r.stderr, 'gorva: the login was not approved in the browser\n');
  const who = await start(gorva, ['whoami'], dev.env).exited(30000);
  assert.equal(who.code, 1);
  assert.match(who.stderr, /is not approved/);
});
