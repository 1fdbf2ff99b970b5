// The end-to-end harness: the real CorvaneZyle window driven by WebKit's WebDriver.
//
// A `World` is one fresh user: its own home, configuration, data and 0700 runtime folders, its own Xvfb display
// and its own PulseAudio daemon (a null sink for the system side, and a null sink behind the virtual microphone
// "virtmic" that `playIntoMicrophone` speaks into). `world.launch()` starts `CorvaneZyle --automation` in that
// world with the inspector server on a free loopback port, attaches `WebKitWebDriver --target` to it, and answers
// an `App`: a WebDriver session on the main window's page, with helpers to wait for the page, click, type, read
// text, run a script in the page and save a screenshot per place under the build folder. `app.stop()` ends the
// program with SIGTERM (ending the session alone leaves it running) and waits for its exit, so a relaunch in the
// same world meets the state the first launch left. Every address is on loopback.
//
//   const world = await World.create('first-launch');
//   const app = await world.launch();
//   await app.waitFor('#answers tr');
//   await app.screenshot('answers');
//   await app.stop();
//   await world.close();

import { spawn, execFile } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import webdriver from 'selenium-webdriver';
import http from 'selenium-webdriver/http/index.js';

const { By, WebDriver, until } = webdriver;
const run = promisify(execFile);

// Where the build put the program and where screenshots go; CTest sets both.
// Without them: the repository's build/ folder.
const BUILD = fileURLToPath(new URL('../../build/', import.meta.url));
export const PROGRAM = process.env.CORVANE_PROGRAM ?? path.join(BUILD, 'src/CorvaneZyle');
export const SOURCE_DIR = process.env.CORVANE_SOURCE_DIR ?? fileURLToPath(new URL('../..', import.meta.url));
export const SCREENSHOTS = process.env.CORVANE_SCREENSHOTS ?? path.join(BUILD, 'e2e-screenshots');
// The command-line client of the same build.
export const CLI = process.env.CORVANE_CLI ?? path.join(BUILD, 'cli/corvane-zyle');

// How long one wait for the program (its start, a page, an element, its exit) may take on two busy cores. The set
// runs side by side with the whole suite, where a recording's stop or a transcription can take most of a minute;
// a step that never comes fails all the same, only later.
export const WAIT_MS = Number(process.env.CORVANE_E2E_WAIT_MS ?? 120000);

// Children still running when this process ends (a failed test, CTest's time limit) are ended with it.
const living = new Set();
process.once('exit', () => {
  for (const child of living) child.process.kill('SIGKILL');
});
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.once(signal, () => process.exit(128 + (signal === 'SIGTERM' ? 15 : 2)));
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until it answers something truthy; fails with `what` after `ms`.
export async function eventually(what, probe, ms = WAIT_MS) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message ?? last}` : ''}`);
    await sleep(100);
  }
}

// The state a row of the jobs place shows.
export async function jobState(row) {
  return (await row.findElement(By.css('.job-state'))).getText();
}

// A free TCP port on loopback (the kernel's choice, released before use).
export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

function portAnswers(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// A child process whose output goes to a log file in the world, and whose end can be awaited.
class Child {
  static started = 0;

  constructor(name, program, args, { env, cwd, logDir, extraStdio = [] }) {
    this.name = name;
    this.logPath = path.join(logDir, `${name}-${++Child.started}.log`);
    const log = fs.openSync(this.logPath, 'a');
    this.process = spawn(program, args, { env, cwd, stdio: ['ignore', log, log, ...extraStdio] });
    fs.closeSync(log);
    this.exited = new Promise((resolve) => {
      this.process.once('exit', (code, signal) => resolve({ code, signal }));
      this.process.once('error', (error) => resolve({ code: null, signal: null, error }));
    });
    this.status = null;
    living.add(this);
    this.exited.then((status) => {
      this.status = status;
      living.delete(this);
    });
  }

  get running() {
    return this.status === null;
  }

  // SIGTERM, then SIGKILL if it outlives `ms`; answers how it ended.
  async stop(ms = WAIT_MS) {
    if (this.running) this.process.kill('SIGTERM');
    const timer = setTimeout(() => this.running && this.process.kill('SIGKILL'), ms);
    const status = await this.exited;
    clearTimeout(timer);
    return status;
  }

  log() {
    try {
      return fs.readFileSync(this.logPath, 'utf8');
    } catch {
      return '';
    }
  }
}

export class World {
  // A fresh world under the temp folder; `name` names its folder and its screenshots' folder, `screen` the size
  // of its display.
  static async create(name, { screen = '1600x1000' } = {}) {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), `corvane-e2e-${name}-`));
    const world = new World(name, root);
    try {
      await world.startDisplay(screen);
      await world.startSound();
    } catch (error) {
      await world.close();
      throw error;
    }
    return world;
  }

  constructor(name, root) {
    this.name = name;
    this.root = root;
    this.children = [];
    this.shots = 0;  // numbers the screenshots of every launch in this world in the order taken
    this.logs = path.join(root, 'logs');
    this.home = path.join(root, 'home');
    this.config = path.join(root, 'config');
    this.data = path.join(root, 'data');
    this.runtime = path.join(root, 'run');
    for (const dir of [this.logs, this.home, this.config, this.data, this.runtime, path.join(root, 'cache')]) {
      fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    }
    fs.chmodSync(this.runtime, 0o700);
    this.screenshots = path.join(SCREENSHOTS, name);
    fs.rmSync(this.screenshots, { recursive: true, force: true });
    fs.mkdirSync(this.screenshots, { recursive: true });
  }

  // The application's data folder in this world.
  get appData() {
    return path.join(this.config, 'com.corvane.zyle');
  }

  // The environment of every program of this world: nothing of the caller's home, display, sound or bus leaks in.
  env(extra = {}) {
    const env = {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      LANG: 'C.UTF-8',
      HOME: this.home,
      XDG_CONFIG_HOME: this.config,
      XDG_DATA_HOME: this.data,
      XDG_CACHE_HOME: path.join(this.root, 'cache'),
      XDG_RUNTIME_DIR: this.runtime,
      // No session bus: GIO starts none, and the program takes its fallbacks (key file, toast windows).
      DBUS_SESSION_BUS_ADDRESS: 'disabled:',
    };
    if (this.display) env.DISPLAY = this.display;
    if (this.pulseServer) env.PULSE_SERVER = this.pulseServer;
    return { ...env, ...extra };
  }

  spawn(name, program, args, options = {}) {
    const child = new Child(name, program, args, { env: this.env(options.env), cwd: this.home, logDir: this.logs,
      extraStdio: options.extraStdio });
    this.children.push(child);
    return child;
  }

  // An Xvfb display of its own, its number chosen by the server itself (-displayfd).
  async startDisplay(screen) {
    const xvfb = this.spawn('xvfb', 'Xvfb', ['-displayfd', '3', '-screen', '0', `${screen}x24`, '-nolisten', 'tcp',
      '+extension', 'GLX'], { extraStdio: ['pipe'] });
    let text = '';
    xvfb.process.stdio[3].on('data', (chunk) => (text += chunk));
    const number = await eventually('the Xvfb display', () => (text.includes('\n') ? text.trim() : null));
    this.display = `:${number}`;
  }

  // A PulseAudio daemon of this world, reached through its socket alone.
  async startSound() {
    const pulseRuntime = path.join(this.root, 'pulse');
    fs.mkdirSync(pulseRuntime, { mode: 0o700 });
    const socket = path.join(pulseRuntime, 'native');
    const pulse = this.spawn('pulseaudio', 'pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1',
      '--disable-shm=yes', '-L', `module-native-protocol-unix socket=${socket} auth-anonymous=1`,
      '-L', 'module-null-sink sink_name=rec_sink', '-L', 'module-null-sink sink_name=mic_sink',
      '-L', 'module-remap-source source_name=virtmic master=mic_sink.monitor'], { env: { XDG_RUNTIME_DIR: pulseRuntime } });
    await eventually('the PulseAudio socket', () => fs.existsSync(socket) || !pulse.running);
    if (!pulse.running) throw new Error(`PulseAudio did not start: ${pulse.log()}`);
    this.pulseServer = `unix:${socket}`;
    await run('pactl', ['set-default-source', 'virtmic'], { env: this.env() });
    await run('pactl', ['set-default-sink', 'rec_sink'], { env: this.env() });
  }

  // Plays a WAV file into the virtual microphone; resolves once it has been played.
  async playIntoMicrophone(wav) {
    await run('paplay', ['--device=mic_sink', wav], { env: this.env() });
  }

  // A generated Whisper "tiny" of the real format and size, placed where a download puts it: the model step shows
  // it as already downloaded and recordings transcribe with it. Its weights are random: what it hears comes out
  // as its own text, not the words spoken.
  async placeGeneratedWhisper() {
    const models = path.join(this.appData, 'models');
    fs.mkdirSync(models, { recursive: true, mode: 0o700 });
    await run('/usr/bin/python3', [path.join(SOURCE_DIR, 'scripts/make_ggml_whisper.py'), path.join(models, 'ggml-tiny.bin'),
      'tiny', '--terse']);
  }

  // Plays a WAV file into the default output (what the system side of a recording hears).
  async playIntoOutput(wav) {
    await run('paplay', ['--device=rec_sink', wav], { env: this.env() });
  }

  // A WAV file of `text` spoken by espeak-ng (in its voice `variant`), kept in this world as `<name>.wav`.
  async speech(name, text, variant = 'en') {
    const wav = path.join(this.root, `${name}.wav`);
    await run('espeak-ng', ['-v', variant, '-w', wav, text]);
    return wav;
  }

  // A session bus of this world alone that starts nothing on demand (its configuration lists no service folders).
  // Answers the environment that reaches it, for the programs that should.
  async startSessionBus() {
    const folder = path.join(this.root, 'bus');
    fs.mkdirSync(folder, { mode: 0o700 });
    const config = path.join(folder, 'bus.conf');
    fs.writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=${folder}/socket</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>\n`);
    this.spawn('dbus-daemon', '/usr/bin/dbus-daemon', [`--config-file=${config}`, '--nofork']);
    await eventually('the private bus', () => fs.existsSync(path.join(folder, 'socket')));
    return { DBUS_SESSION_BUS_ADDRESS: `unix:path=${folder}/socket` };
  }

  // The main window's place on the screen and its size, once it is shown.
  async mainWindow() {
    const [id] = await eventually('the main window', async () => {
      const ids = await this.visibleWindows('Corvane Zyle');
      return ids.length ? ids : null;
    });
    const { stdout } = await run('xdotool', ['getwindowgeometry', '--shell', id], { env: this.env() });
    const field = (name) => Number(new RegExp(`^${name}=(-?\\d+)$`, 'm').exec(stdout)[1]);
    return { id, x: field('X'), y: field('Y'), width: field('WIDTH'), height: field('HEIGHT') };
  }

  // Points measured in the page of an earlier launch (`placement` from `app.viewPlacement()`, `points` from
  // `app.centreOf`) where they are on the screen now, each by its name. The main window must have the size it was
  // measured at.
  async onScreen(placement, points) {
    const frame = await this.mainWindow();
    if (frame.width !== placement.frame.width || frame.height !== placement.frame.height) {
      throw new Error(`the window is ${frame.width}x${frame.height}, measured at ${placement.frame.width}x${placement.frame.height}`);
    }
    return Object.fromEntries(Object.entries(points).map(([name, p]) =>
      [name, { x: Math.round(frame.x + p.x), y: Math.round(frame.y + placement.viewTop + p.y) }]));
  }

  // A left click at a point of the screen.
  async clickAt(point) {
    await run('xdotool', ['mousemove', '--sync', String(point.x), String(point.y)], { env: this.env() });
    await run('xdotool', ['click', '1'], { env: this.env() });
  }

  // A PNG of the whole screen as it is now, "<nn>-<name>.png" among the world's screenshots; answers its path.
  async screenshotScreen(name) {
    const file = path.join(this.screenshots, `${String(++this.shots).padStart(2, '0')}-${name}.png`);
    await run('ffmpeg', ['-loglevel', 'error', '-f', 'x11grab', '-draw_mouse', '0', '-i', this.display, '-frames:v', '1',
      '-y', file], { env: this.env(), timeout: WAIT_MS });
    return file;
  }

  // The ids of the X windows on screen whose title is `title` exactly.
  async visibleWindows(title) {
    // xdotool matches a regular expression: a title's own "?" or "." stands for itself.
    const exactly = `^${title.replace(/[\\^$.*+?()[\]{}|]/g, '\\$&')}$`;
    try {
      const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', exactly], { env: this.env() });
      return stdout.trim().split('\n').filter(Boolean);
    } catch {
      return [];  // xdotool answers 1 when it finds none
    }
  }

  // Starts CorvaneZyle --automation (with `args` after it) and attaches a WebDriver session to its main window.
  // `automation: false` starts it as a normal launch (still with the inspector server), which no session may drive.
  // A session that is not had within `sessionMs` fails the launch.
  async launch({ args = [], env = {}, automation = true, sessionMs = WAIT_MS } = {}) {
    const inspectorPort = await freePort();
    const program = this.spawn('CorvaneZyle', PROGRAM, [...(automation ? ['--automation'] : []), ...args],
      { env: { WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}`, ...screenshotEnvironment(), ...env } });
    try {
      await eventually('the inspector server of CorvaneZyle',
        async () => (await portAnswers(inspectorPort)) || !program.running);
      if (!program.running) throw new Error(`CorvaneZyle ended at start: ${JSON.stringify(program.status)}`);
      return await App.attach(this, program, inspectorPort, sessionMs);
    } catch (error) {
      await program.stop();
      error.message += `\n--- CorvaneZyle log ---\n${program.log().slice(-4000)}`;
      throw error;
    }
  }

  // Starts a second CorvaneZyle in this world, as a desktop launch would (no automation), and waits for its end:
  // with an instance running it forwards its arguments there and ends.
  async secondLaunch(args) {
    const child = this.spawn('CorvaneZyle-second', PROGRAM, args);
    const timer = setTimeout(() => child.process.kill('SIGKILL'), WAIT_MS);
    const status = await child.exited;
    clearTimeout(timer);
    return status;
  }

  // Runs the command-line client in this world (with `env` added) to its end: its exit code and output.
  async cli(args, env = {}) {
    try {
      const { stdout, stderr } = await run(CLI, args, { env: this.env(env), timeout: WAIT_MS });
      return { code: 0, stdout, stderr };
    } catch (failure) {
      return { code: failure.code, stdout: failure.stdout, stderr: failure.stderr };
    }
  }

  // The application's own log in this world (every file of its logs folder, oldest name first).
  appLog() {
    const folder = path.join(this.appData, 'logs');
    if (!fs.existsSync(folder)) return '';
    return fs.readdirSync(folder).filter((f) => f.endsWith('.log')).sort()
      .map((f) => fs.readFileSync(path.join(folder, f), 'utf8')).join('');
  }

  async close() {
    for (const child of [...this.children].reverse()) await child.stop(5000);
    // A process of the program's (its web process, GStreamer's plugin scanner) may still write its last files for a
    // while after the program ended: the folder is removed again until that has settled. A world that still cannot
    // be removed is named on stderr and left; what the test checked stands.
    if (process.env.CORVANE_E2E_KEEP) return;
    for (let attempt = 1; ; attempt += 1) {
      try {
        fs.rmSync(this.root, { recursive: true, force: true, maxRetries: 10 });
        return;
      } catch (error) {
        if (attempt >= 10) {
          process.stderr.write(`The world folder ${this.root} could not be removed: ${error.message}\n`);
          return;
        }
        await new Promise((resolve) => setTimeout(resolve, 1000));
      }
    }
  }
}

// The view paints in software on a display without a GPU.
export function screenshotEnvironment() {
  return { WEBKIT_DISABLE_COMPOSITING_MODE: '1', LIBGL_ALWAYS_SOFTWARE: '1' };
}

// A text as an XPath string literal: XPath has no escapes, so a text holding both quote marks is put together
// with concat().
function xpathLiteral(text) {
  if (!text.includes("'")) return `'${text}'`;
  if (!text.includes('"')) return `"${text}"`;
  return `concat(${text.split("'").map((part) => `'${part}'`).join(`, "'", `)})`;
}

const switchNamed = (label) => `//label[span[normalize-space(.)=${xpathLiteral(label)}]]/input[@role="switch"]`;

// Runs a find-and-act step again when the page redrew the element between the find and the act: a loaded machine
// leaves time for a re-render there, and the element found is then gone from the page.
async function freshly(step, tries = 3) {
  for (let attempt = 1; ; attempt += 1) {
    try {
      return await step();
    } catch (error) {
      if (error?.name !== 'StaleElementReferenceError' || attempt >= tries) throw error;
    }
  }
}

export class App {
  static async attach(world, program, inspectorPort, sessionMs) {
    const driverPort = await freePort();
    const driver = world.spawn('WebKitWebDriver', 'WebKitWebDriver',
      [`--port=${driverPort}`, '--host=127.0.0.1', `--target=127.0.0.1:${inspectorPort}`]);
    await eventually('WebKitWebDriver', async () => (await portAnswers(driverPort)) || !driver.running);
    if (!driver.running) throw new Error(`WebKitWebDriver ended at start: ${driver.log()}`);
    const executor = new http.Executor(new http.HttpClient(`http://127.0.0.1:${driverPort}`));
    const session = WebDriver.createSession(executor, new webdriver.Capabilities());
    // A program that allows no automation never answers the driver's request for a session.
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`no WebDriver session within ${sessionMs} ms`)), sessionMs);
    });
    try {
      await Promise.race([session.getSession(), timeout]);
    } catch (error) {
      await driver.stop(5000);
      throw error;
    } finally {
      clearTimeout(timer);
    }
    const app = new App(world, program, driver, session);
    await app.waitForPage();
    return app;
  }

  constructor(world, program, driver, session) {
    this.world = world;
    this.program = program;
    this.driverProcess = driver;
    this.session = session;
  }

  // The page is loaded from the app's own scheme and its bridge is there.
  async waitForPage() {
    await eventually('the application page', async () => {
      const url = await this.session.getCurrentUrl();
      if (!url.startsWith('app://localhost/')) return false;
      return this.session.executeScript('return document.readyState === "complete" && !!window.corvane');
    });
  }

  url() {
    return this.session.getCurrentUrl();
  }

  // The location's hash once it satisfies `wanted` (a string or a RegExp).
  async waitForHash(wanted) {
    return eventually(`the route ${wanted}`, async () => {
      const hash = await this.session.executeScript('return window.location.hash');
      return (typeof wanted === 'string' ? hash === wanted : wanted.test(hash)) ? hash : null;
    });
  }

  // The first element that matches a CSS selector, once it is shown. An element the page redrew between the find
  // and the look is found again: what is waited for is whatever matches, not the node found first.
  async waitFor(css) {
    return this.waitForShown(By.css(css), css);
  }

  // The first element whose text holds `text` (an element of `tag`, any by default), once it is shown.
  async waitForText(text, tag = '*') {
    const literal = xpathLiteral(text);
    return this.waitForXPath(`//${tag}[contains(normalize-space(.), ${literal})][not(.//${tag}[contains(normalize-space(.), ${literal})])]`);
  }

  async waitForXPath(xpath) {
    return this.waitForShown(By.xpath(xpath), xpath);
  }

  // The first element `locator` finds, once it is shown; `what` names it in a timeout.
  async waitForShown(locator, what) {
    return freshly(async () => {
      const element = await this.session.wait(until.elementLocated(locator), WAIT_MS, `no element ${what}`);
      await this.session.wait(until.elementIsVisible(element), WAIT_MS, `${what} is not shown`);
      return element;
    });
  }

  async click(css) {
    await freshly(async () => {
      const element = await this.waitFor(css);
      await this.session.wait(until.elementIsEnabled(element), WAIT_MS, `${css} is not enabled`);
      await element.click();
    });
  }

  async type(css, text) {
    const element = await this.waitFor(css);
    await element.clear();
    await element.sendKeys(text);
  }

  async text(css) {
    return (await this.waitFor(css)).getText();
  }

  // Waits for a text (in an element of `tag`, any by default) and, when it never comes, says what the page showed
  // instead.
  async see(text, tag) {
    try {
      return await this.waitForText(text, tag);
    } catch (error) {
      error.message += `\n--- the page ---\n${await this.script('return document.body.innerText')}`;
      // What the program said meanwhile tells a step that failed in the backend from one the page never drew.
      error.message += `\n--- CorvaneZyle log (its end) ---\n${this.log().slice(-6000)}`;
      throw error;
    }
  }

  // Moves the page to a route (a location hash such as "#/settings/integrations") and waits until it is there.
  async go(hash) {
    await this.script(`window.location.hash = ${JSON.stringify(hash)}`);
    await this.waitForHash(hash);
  }

  // The centre of the first element that matches a CSS selector, in the page's coordinates, once it is shown.
  async centreOf(css) {
    return this.script(`const r = arguments[0].getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`, await this.waitFor(css));
  }

  // Where the page's view sits in the main window (the window's frame, and the menu bar's height above the view),
  // so that a later launch at the same window size can be clicked at points measured in the page.
  async viewPlacement() {
    const view = await this.script('return { height: window.innerHeight, ratio: window.devicePixelRatio };');
    if (view.ratio !== 1) throw new Error(`the page is drawn at a scale of ${view.ratio}`);
    const frame = await this.world.mainWindow();
    return { frame, viewTop: frame.height - view.height };
  }

  // Presses the button whose whole text is `name`, once it is enabled.
  async press(name) {
    await freshly(async () => {
      const element = await this.waitForXPath(`//button[normalize-space(.)=${xpathLiteral(name)}]`);
      await this.session.wait(async () => element.isEnabled(), WAIT_MS, `${name} is not enabled`);
      await element.click();
    });
  }

  // The page's switches are labelled checkboxes with the role "switch"; `label` is the label's whole text.
  // A switch is disabled while the change before it is under way, and a click on it then does nothing.
  async flip(label) {
    const element = await this.waitForXPath(switchNamed(label));
    await this.session.wait(until.elementIsEnabled(element), WAIT_MS, `${label} is not enabled`);
    await element.click();
  }

  async isOn(label) {
    return (await this.waitForXPath(switchNamed(label))).isSelected();
  }

  // A fresh home's first launch done by hand: the database made, the walk marked done and the page read again, so
  // the meetings place is shown. With `model`, that Whisper model (placed beforehand) is taken for transcripts.
  async passFirstLaunch({ model = null } = {}) {
    await this.click('section.first-launch button.primary');
    await this.waitFor('section.onboarding');
    if (model) {
      // The database's state is taken in hand a moment after the page hears it was made.
      await eventually('the transcript settings saved', () =>
        this.invoke('api_save_transcript_config', { provider: 'localWhisper', model }).then(() => true, () => false));
    }
    await this.invoke('complete_onboarding');
    await this.script('window.location.reload()');
    await this.waitForPage();
    await this.waitFor('section.meetings');
  }

  // The row of the jobs place whose job carries `title`, once it is shown.
  async jobRow(title) {
    return this.waitForXPath(`//li[contains(@class, 'job ')][.//span[@class='job-title'][normalize-space(.)='${title}']]`);
  }

  // The row of the job `title` once its state reads `wanted` (within `ms`). A timeout names the states the row
  // went through: they tell a job that never started from one that ran past the wanted state.
  async waitForJobState(title, wanted, ms = 180000) {
    const seen = [];
    try {
      return await eventually(`${title}: ${wanted}`, async () => {
        const row = await this.jobRow(title);
        const state = row ? await jobState(row) : 'no row';
        if (seen.at(-1) !== state) seen.push(state);
        return state === wanted ? row : null;
      }, ms);
    } catch (error) {
      throw new Error(`${error.message} (states seen: ${seen.join(' → ')})`);
    }
  }

  // Runs a script in the page (a function body; `arguments` holds the values after it).
  script(body, ...values) {
    return this.session.executeScript(body, ...values);
  }

  // Calls a command of the application through the page's bridge and answers its result (an error answer
  // rejects with its text).
  async invoke(command, args = {}) {
    const answer = await this.session.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.corvane.invoke(arguments[0], arguments[1]).then((ok) => done({ ok }), (err) => done({ err: String(err) }));`,
      command, args);
    if ('err' in answer) throw new Error(`${command}: ${answer.err}`);
    return answer.ok;
  }

  // Saves a PNG of the main window as it is now: "<build>/e2e-screenshots/<world>/<nn>-<place>.png". Answers its
  // path. The picture is taken of the X window by ffmpeg's X11 grabber, not through the driver: WebKit's
  // screenshot command may never answer on a display without a GPU, and the driver would then hold every later
  // command of the session behind it.
  async screenshot(place) {
    const file = path.join(this.world.screenshots,
      `${String(++this.world.shots).padStart(2, '0')}-${place.replace(/[^A-Za-z0-9_.-]+/g, '_')}.png`);
    const env = this.world.env();
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', '^Corvane Zyle$'], { env });
    const window = stdout.trim().split('\n')[0];
    if (!window) throw new Error('the main window is not shown');
    await run('ffmpeg', ['-loglevel', 'error', '-f', 'x11grab', '-window_id', window, '-draw_mouse', '0',
      '-i', this.world.display, '-frames:v', '1', '-y', file], { env, timeout: WAIT_MS });
    return file;
  }

  // Ends the program with SIGTERM (the quit a desktop session sends) and the driver after it; answers how the
  // program ended.
  async stop() {
    const status = await this.program.stop();
    await this.driverProcess.stop(5000);
    return status;
  }

  log() {
    return this.program.log();
  }
}
