// Holds the program's fixed ports on the host's loopback (the audio server's 9876 and the gateway's 8420 and
// 8421) while the end-to-end tests run, as a program the developer has open would: the tests, each in a network
// namespace of its own, must pass all the same. CTest runs it as the set's fixture:
//
//   node hold_host_ports.mjs start <pid file>   # returns once the ports are held by a process left behind
//   node hold_host_ports.mjs stop <pid file>    # ends that process
//
// A port already taken on the host is held by someone else and left as it is. Where no namespace can be made the
// tests run on the host's loopback themselves, and nothing is held.
import { execFileSync, fork } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

const HOST_PORTS = [9876, 8420, 8421];
const HERE = path.dirname(new URL(import.meta.url).pathname);
const [, script, action, pidFile] = process.argv;

// The holder left behind by an earlier start, if it is still running.
function heldBy(file) {
  try {
    const pid = Number(fs.readFileSync(file, 'utf8').trim());
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(path.basename(script)) ? pid : null;
  } catch {
    return null;  // no pid file, or its process is gone
  }
}

function stop(file) {
  const pid = heldBy(file);
  if (pid) process.kill(pid, 'SIGTERM');
  fs.rmSync(file, { force: true });
}

// The holder itself: binds what it can, tells its parent, then waits for SIGTERM.
async function hold() {
  const taken = [];
  for (const port of HOST_PORTS) {
    const server = net.createServer((socket) => socket.destroy());
    const outcome = await new Promise((resolve) => {
      server.once('error', (error) => resolve(error.code === 'EADDRINUSE' ? 'already taken on the host' : error.message));
      server.listen({ host: '127.0.0.1', port, exclusive: true }, () => resolve('held'));
    });
    taken.push(`127.0.0.1:${port} ${outcome}`);
  }
  process.on('SIGTERM', () => process.exit(0));
  process.send(taken, () => process.disconnect());
}

if (action === 'hold') {
  await hold();
} else if (action === 'start' && pidFile) {
  stop(pidFile);
  try {
    execFileSync(path.join(HERE, 'in_own_network.sh'), ['--probe'], { stdio: ['ignore', 'ignore', 'pipe'] });
  } catch (error) {
    console.log(`holding nothing: the tests run on the host's loopback (${String(error.stderr).trim()})`);
    process.exit(0);
  }
  // Detached, and with none of this process's output: CTest waits for its test's output to close.
  const holder = fork(script, ['hold'], { detached: true, stdio: ['ignore', 'ignore', 'ignore', 'ipc'] });
  const taken = await new Promise((resolve, reject) => {
    holder.once('message', resolve);
    holder.once('exit', (code) => reject(new Error(`the port holder ended at once (${code})`)));
  });
  fs.writeFileSync(pidFile, `${holder.pid}\n`);
  holder.unref();
  console.log(taken.join('\n'));
} else if (action === 'stop' && pidFile) {
  stop(pidFile);
} else {
  console.error(`usage: node ${path.basename(script)} start|stop <pid file>`);
  process.exit(2);
}
