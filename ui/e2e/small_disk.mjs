// A small tmpfs for the full-disk window tests, mounted inside the test's own mount namespace (in_own_network.sh
// gives every end-to-end test one), so filling it touches nothing else.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

// Mounts a tmpfs of `size` (e.g. '72m') at `folder`; the error when none can be mounted here.
export async function mountSmallDisk(folder, size) {
  fs.mkdirSync(folder, { recursive: true });
  await run('mount', ['-t', 'tmpfs', '-o', `size=${size}`, 'tmpfs', folder]);
}

export async function unmountSmallDisk(folder) {
  await run('umount', [folder]).catch(() => {});
}

// Writes one file until the volume refuses more; its path.
export function fill(folder) {
  const filler = path.join(folder, 'filler');
  const fd = fs.openSync(filler, 'w');
  try {
    for (let size = 1 << 20; size >= 512;) {
      try {
        fs.writeSync(fd, Buffer.alloc(size, 120));
      } catch {
        size /= 2;
      }
    }
  } finally {
    fs.closeSync(fd);
  }
  return filler;
}
