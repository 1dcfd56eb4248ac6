// FAT images for the page's tests, made by dosfstools and mtools, and what
// two images of one volume written by two runs must share.

import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const ENTRY = 32;
const LONG_NAME = 0x0f;

// dosfstools lives in /usr/sbin, which a user's PATH may leave out.
function tool(name) {
  const found = spawnSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).stdout.trim();
  if (found) return found;
  return fs.existsSync(`/usr/sbin/${name}`) ? `/usr/sbin/${name}` : null;
}

export function missing_fat_tools() {
  return ["mkfs.fat", "mmd", "mcopy", "fsck.fat"].filter((name) => !tool(name));
}

// A FAT volume of this many bits and KiB holding the files given
// ("GAME/PLAYER.LST", folders made on the way), as mcopy writes them.
export function fat_volume(files, { bits = 12, kib = 1440 } = {}) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "korvix-fat-"));
  try {
    const image = path.join(work, "made.img");
    execFileSync(tool("mkfs.fat"), ["-F", String(bits), "-C", "-i", "12345678", image, String(kib)], { stdio: "ignore" });
    const made = new Set();
    for (const [name, data] of Object.entries(files)) {
      const parts = name.split("/");
      for (let i = 1; i < parts.length; ++i) {
        const folder = parts.slice(0, i).join("/");
        if (!made.has(folder)) execFileSync(tool("mmd"), ["-i", image, `::/${folder}`]);
        made.add(folder);
      }
      fs.writeFileSync(path.join(work, "source"), data);
      execFileSync(tool("mcopy"), ["-i", image, path.join(work, "source"), `::/${name}`]);
    }
    return fs.readFileSync(image);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

// What fsck.fat -n says of the volume: its exit status and its words.
export function fat_check(volume) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "korvix-fsck-"));
  try {
    fs.writeFileSync(path.join(work, "volume.img"), volume);
    const run = spawnSync(tool("fsck.fat"), ["-n", path.join(work, "volume.img")], { encoding: "utf8" });
    return { status: run.status, said: run.stdout + run.stderr };
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

// Where two FAT images differ, leaving out what a write stamps with the
// time it ran: the creation, access and change dates and times of a short
// directory entry (bytes 13 to 19 and 22 to 25).
export function fat_differences_but_dates(a, b) {
  if (a.length !== b.length) return [`the sizes differ: ${a.length} and ${b.length} bytes`];
  const stamped = (at) => {
    const entry = at - (at % ENTRY), field = at % ENTRY;
    if (a[entry] === 0 || a[entry + 11] === LONG_NAME || a[entry + 11] !== b[entry + 11]) return false;
    return (field >= 13 && field < 20) || (field >= 22 && field < 26);
  };
  const found = [];
  for (let at = 0; at < a.length && found.length < 10; ++at) {
    if (a[at] !== b[at] && !stamped(at)) found.push(`byte ${at} (sector ${Math.floor(at / 512)})`);
  }
  return found;
}
