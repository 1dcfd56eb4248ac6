// The built page in headless Chromium, served from 127.0.0.1, against the
// native korvix on the same files: the report, every error line, the exit
// status and every file offered for download must be what the command line
// prints and writes.
//
// KORVIX_WEB_DIR     the built page (default build-web/web)
// KORVIX_BINARY      the native korvix (default build/korvix)
// CHROMIUM           the browser (default: chromium on PATH, else /usr/bin/chromium)
// KORVIX_MAKE_IMAGE  the floppy builder (default make_image beside korvix)
// KORVIX_WEB_SCREENSHOT  where the screenshot after a conversion goes

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { chromium } from "playwright-core";
import zlib from "node:zlib";
import { unzipSync, zipSync } from "fflate";
import { differences_but_dates, empty_overlay, merged_floppy, overlay_table } from "./adf.js";
import { fat_check, fat_differences_but_dates, fat_volume, missing_fat_tools } from "./fat.js";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const page_dir = path.resolve(process.env.KORVIX_WEB_DIR || path.join(root, "build-web/web"));
const korvix = path.resolve(process.env.KORVIX_BINARY || path.join(root, "build/korvix"));
const make_image = path.resolve(process.env.KORVIX_MAKE_IMAGE || path.join(path.dirname(korvix), "make_image"));
const screenshot = process.env.KORVIX_WEB_SCREENSHOT || path.join(os.tmpdir(), "korvix-web.png");

const LEVEL_LIST_FILE_MIN_SIZE = 208348;
const LEVEL_LIST_SIZE = 3108;
const LEVEL_DATA_SIZE = 1536;
const AMIGA_LEVEL_FILE_SIZE = 2048;
const IMAGE = /\.ad[fz]$/i;
const FAT_IMAGE = /\.(img|ima|hdd|vhd)$/i;
const PACKED = /\.adz$/i;

function browser_path() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  const found = spawnSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).stdout.trim();
  return found || "/usr/bin/chromium";
}

// Bytes that differ from place to place, so a shifted copy shows.
function patterned(size, seed) {
  const data = Buffer.alloc(size);
  for (let i = 0; i < size; ++i) data[i] = (i * 131 + seed * 17 + Math.floor(i / 251)) & 0xff;
  return data;
}

function level_file(n) {
  return "ZEZA_" + (0x0f + n).toString(16).toUpperCase();
}

// A folder's files, each with its serial number: a replaced file is a new
// file, even when its bytes stay the same.
function folder_state(place) {
  const files = new Map();
  if (!fs.existsSync(place)) return files;
  const names = fs.statSync(place).isFile() ? [path.basename(place)] : fs.readdirSync(place);
  const dir = fs.statSync(place).isFile() ? path.dirname(place) : place;
  for (const name of names) {
    const file = path.join(dir, name);
    if (fs.statSync(file).isFile()) files.set(name, { ino: fs.statSync(file).ino, data: fs.readFileSync(file) });
  }
  return files;
}

function written_between(side, before_run, after_run) {
  const written = [];
  for (const [name, now] of after_run) {
    const old = before_run.get(name);
    if (!old || old.ino !== now.ino || !old.data.equals(now.data)) written.push({ side, name, data: now.data });
  }
  return written;
}

function word_of(job) {
  return job.direction + (job.levels ? "l" : "") + (job.set || "");
}

// The Amiga argument as the command line is given it.
function amiga_argument(job) {
  if (!job.image) return "amiga";
  return Object.keys(job.amiga)[0] + (job.inner ? `/${job.inner}` : "");
}

// The DOS argument: the folder dos, or the FAT image picked for the side.
function dos_argument(job) {
  if (!job.dos_is_image) return "dos";
  return Object.keys(job.dos)[0] + (job.dos_inner ? `/${job.dos_inner}` : "");
}

// The overlay named on the command line when it would not be found beside
// the image by its name.
function overlay_option(job) {
  return job.overlay && job.overlay_named ? ["--overlay", job.overlay] : [];
}

// An FFS double-density floppy of the files, in the folder inner or the root.
function floppy(files, inner) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "korvix-floppy-"));
  try {
    fs.mkdirSync(path.join(work, "files"));
    for (const [name, data] of Object.entries(files)) fs.writeFileSync(path.join(work, "files", name), data);
    execFileSync(make_image, [path.join(work, "out.adf"), "1", "1760", path.join(work, "files"), ...(inner ? [inner] : [])]);
    return fs.readFileSync(path.join(work, "out.adf"));
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

// The native run of a job, in a fresh folder holding amiga/ (or the image)
// and dos/, with paths given as the page gives them.
function run_native(job) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "korvix-native-"));
  try {
    fs.mkdirSync(path.join(work, "dos"));
    const image = job.image ? Object.keys(job.amiga)[0] : null;
    // A DOS image lies beside the Amiga side, as the page lays it out.
    const dos_folder = job.dos_is_image ? "" : "dos";
    if (!image) fs.mkdirSync(path.join(work, "amiga"));
    // A file too large to pass around as bytes is linked to where it lies.
    for (const file of job.amiga_paths || []) fs.symlinkSync(file, path.join(work, image ? "" : "amiga", path.basename(file)));
    for (const [name, data] of Object.entries(job.amiga)) {
      if (data) fs.writeFileSync(path.join(work, image ? "" : "amiga", name), data);
    }
    for (const [name, data] of Object.entries(job.dos)) fs.writeFileSync(path.join(work, dos_folder, name), data);
    const amiga_place = path.join(work, image || "amiga");
    const dos_place = path.join(work, job.dos_is_image ? Object.keys(job.dos)[0] : "dos");
    // An image's overlay lies beside it: found there by its name, or named.
    const overlay_place = job.overlay ? path.join(work, job.overlay) : null;
    const amiga_before = folder_state(amiga_place), dos_before = folder_state(dos_place);
    const overlay_before = overlay_place ? folder_state(overlay_place) : null;
    const run = spawnSync(korvix, [word_of(job), amiga_argument(job), dos_argument(job), ...overlay_option(job)], { cwd: work });
    return {
      status: run.status,
      report: run.stdout.toString("utf8"),
      errors: run.stderr.toString("utf8"),
      written: [...written_between("amiga", amiga_before, folder_state(amiga_place)),
                ...(overlay_place ? written_between("amiga", overlay_before, folder_state(overlay_place)) : []),
                ...written_between("dos", dos_before, folder_state(dos_place))],
    };
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

function serve(dir) {
  const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };
  const server = http.createServer((request, response) => {
    const name = decodeURIComponent(new URL(request.url, "http://x").pathname);
    const file = path.join(dir, name === "/" ? "index.html" : name);
    if (!file.startsWith(dir + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "content-type": types[path.extname(file)] || "application/octet-stream" });
    response.end(fs.readFileSync(file));
  });
  return new Promise((done) => server.listen(0, "127.0.0.1", () => done(server)));
}

let server, origin, context, profile;
const requests = [];

async function open_page(url = origin + "/", width = 900) {
  const page = await context.newPage();
  await page.setViewportSize({ width, height: 900 });
  const failures = [];
  page.on("pageerror", (error) => failures.push(error.message));
  page.on("request", (request) => requests.push(request.url()));
  await page.goto(url);
  await page.waitForSelector("body[data-ready=true]", { timeout: 20000 });
  assert.deepEqual(failures, []);
  return page;
}

function as_upload(files) {
  return Object.entries(files).map(([name, data]) => ({ name, mimeType: "application/octet-stream", buffer: data }));
}

// Fills the form as a user would and presses Convert.
async function start_in_page(page, job, { keyboard = false } = {}) {
  await page.check(`input[name=direction][value=${job.direction}]`);
  await page.setChecked("#levels", Boolean(job.levels));
  await page.fill("#set-number", job.set || "");
  // An archive's save folder is picked apart, or together with the archive.
  const amiga = job.together ? { ...job.amiga, ...job.saves } : job.amiga;
  if (!job.picked) await page.setInputFiles("#amiga-files", job.amiga_paths || as_upload(job.upload_amiga || amiga));
  if (job.saves && !job.together) await page.setInputFiles("#saves-files", as_upload(job.saves));
  if (!job.dos_picked) await page.setInputFiles("#dos-files", as_upload(job.dos));
  if (job.inner) await page.fill("#image-folder", job.inner);
  if (job.dos_inner) await page.fill("#dos-image-folder", job.dos_inner);
  await page.evaluate(() => delete document.getElementById("outcome").dataset.status);
  if (keyboard) {
    await page.focus("#convert");
    await page.keyboard.press("Enter");
  } else {
    await page.click("#convert");
  }
}

// What the page shows once the job ends, and every file it offers,
// downloaded through the browser: the one zip when it offers one, else each
// file's own link.
async function outcome_in_page(page) {
  await page.waitForSelector("#outcome[data-status]", { timeout: 120000 });
  const shown = await page.evaluate(() => ({
    status: Number(document.getElementById("outcome").dataset.status),
    report: document.getElementById("report").textContent,
    errors: document.getElementById("errors").textContent,
    command: document.getElementById("command").textContent,
  }));
  const download = async (link) => {
    const [file] = await Promise.all([page.waitForEvent("download"), link.click()]);
    return { name: file.suggestedFilename(), data: fs.readFileSync(await file.path()) };
  };
  shown.written = [];
  const zip = await page.$("#download-all");
  shown.zipped = zip !== null;
  if (zip) {
    const sides = await page.$$eval("#downloads ul", (lists) => lists.map((list) => list.dataset.side));
    for (const [name, data] of Object.entries(unzipSync((await download(zip)).data))) {
      const [side, file] = sides.length > 1 ? name.split("/") : [sides[0], name];
      shown.written.push({ side, name: file, data: Buffer.from(data) });
    }
    return shown;
  }
  for (const link of await page.$$("#downloads a")) {
    const side = await link.evaluate((a) => a.closest("ul").dataset.side);
    shown.written.push({ side, ...(await download(link)) });
  }
  return shown;
}

// The file the user would pick to update in place, in the origin's private
// file system, handed out by the picker.
async function pickable_in_place(page, name, data) {
  await page.evaluate(async ({ name, base64 }) => {
    const root = await navigator.storage.getDirectory();
    const handle = await root.getFileHandle(name, { create: true });
    const stream = await handle.createWritable();
    await stream.write(Uint8Array.from(atob(base64), (c) => c.charCodeAt(0)));
    await stream.close();
    window.showOpenFilePicker = async () => [handle];
  }, { name, base64: data.toString("base64") });
}

// A file of the origin's private file system, as it stands.
async function private_file(page, name) {
  return Buffer.from(await page.evaluate(async (name) => {
    const handle = await (await navigator.storage.getDirectory()).getFileHandle(name);
    const reader = new FileReader();
    reader.readAsDataURL(await handle.getFile());
    return (await new Promise((done) => { reader.onload = () => done(reader.result); })).split(",")[1];
  }, name), "base64");
}

async function run_in_page(page, job, options) {
  await start_in_page(page, job, options);
  return outcome_in_page(page);
}

// A packed image is compared unpacked: two gzip writers need not agree on
// the packed bytes.
function unpacked(file) {
  return PACKED.test(file.name) ? { ...file, data: zlib.gunzipSync(file.data) } : file;
}

// A disk image written by two runs differs in the times each run stamped;
// every other byte must agree.
function same_file(file, a, b) {
  if (IMAGE.test(file.name)) return assert.deepEqual(differences_but_dates(a, b), [], `${file.name} but for its dates`);
  if (FAT_IMAGE.test(file.name)) return assert.deepEqual(fat_differences_but_dates(a, b), [], `${file.name} but for its dates`);
  assert.ok(a.equals(b), `${file.side}/${file.name} byte for byte`);
}

function assert_same(shown, native) {
  assert.equal(shown.errors, native.errors, "standard error");
  assert.equal(shown.report, native.report, "the report");
  assert.equal(shown.status, native.status, "exit status");
  const [page_files, native_files] = [shown.written.map(unpacked), native.written.map(unpacked)];
  const listing = (files) => files.map((f) => `${f.side}/${f.name} ${f.data.length}`).sort();
  assert.deepEqual(listing(page_files), listing(native_files), "the files written");
  for (const file of native_files) {
    same_file(file, page_files.find((f) => f.side === file.side && f.name === file.name).data, file.data);
  }
}

// A job of a table run natively (by native_run) and in a fresh page, which
// must agree; check(shown, page) then looks at what the table's case adds.
async function compared_run(files, check, native_run = run_native) {
  const native = native_run(files);
  assert.equal(native.status === 0, !files.refused, `the native run: ${native.errors}`);
  const page = await open_page();
  try {
    const shown = await run_in_page(page, files);
    assert_same(shown, native);
    await check(shown, page);
  } finally {
    await page.close();
  }
}

// The sample save, and the DOS files the native korvix makes of it.
const sample = fs.readFileSync(path.join(root, "examples/amiga/ZEZA_03"));
let dos_sample;

function amiga_with_levels(levels) {
  const files = { ZEZA_03: sample, ZEZA_02: patterned(LEVEL_LIST_FILE_MIN_SIZE + 7, 2) };
  for (let n = 1; n <= levels; ++n) files[level_file(n)] = patterned(AMIGA_LEVEL_FILE_SIZE, n);
  return files;
}

function dos_with_levels(levels, ext = { list: "LST", data: "DAT" }) {
  return {
    [`PLAYER.${ext.list}`]: dos_sample.player,
    [`HALLFAME.${ext.list}`]: dos_sample.fame,
    [`LEVEL.${ext.list}`]: patterned(LEVEL_LIST_SIZE, 5),
    [`LEVELS.${ext.data}`]: patterned(levels * LEVEL_DATA_SIZE, 6),
  };
}

before(async () => {
  for (const [what, file] of [["the built page", path.join(page_dir, "index.html")], ["the native korvix", korvix]]) {
    assert.ok(fs.existsSync(file), `${what} is missing: ${file}`);
  }
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "korvix-sample-"));
  fs.mkdirSync(path.join(work, "amiga"));
  fs.mkdirSync(path.join(work, "dos"));
  fs.writeFileSync(path.join(work, "amiga/ZEZA_03"), sample);
  execFileSync(korvix, ["ad", "amiga", "dos"], { cwd: work, stdio: "ignore" });
  dos_sample = {
    player: fs.readFileSync(path.join(work, "dos/PLAYER.LST")),
    fame: fs.readFileSync(path.join(work, "dos/HALLFAME.LST")),
  };
  fs.rmSync(work, { recursive: true, force: true });

  server = await serve(page_dir);
  origin = `http://127.0.0.1:${server.address().port}`;
  profile = fs.mkdtempSync(path.join(os.tmpdir(), "korvix-chromium-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: browser_path(),
    headless: true,
    acceptDownloads: true,
    args: ["--disable-gpu", "--enable-precise-memory-info", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
});

after(async () => {
  await context?.close();
  server?.close();
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
});

describe("the page converts as the command line does", () => {
  const jobs = [
    { shows: "ad: the sample save becomes PLAYER.LST and HALLFAME.LST", direction: "ad",
      amiga: () => ({ ZEZA_03: sample }), dos: () => ({}) },
    { shows: "da reads PLAYER.LST and HALLFAME.LST picked under lower-case names", direction: "da",
      amiga: () => ({ ZEZA_03: patterned(2048, 9) }), dos: () => ({ "player.lst": dos_sample.player, "hallfame.lst": dos_sample.fame }) },
    { shows: "adl: players, then the level list and five levels into LEVELS.DAT", direction: "ad", levels: true,
      amiga: () => amiga_with_levels(5), dos: () => ({}), screenshot: true },
    { shows: "dal: LEVEL.LST patched into ZEZA_02, three levels become level files", direction: "da", levels: true,
      amiga: () => ({ ZEZA_02: patterned(LEVEL_LIST_FILE_MIN_SIZE + 3, 8) }), dos: () => dos_with_levels(3) },
    { shows: "adl07: the numbered set's PLAYER.L07, HALLFAME.L07, LEVEL.L07 and LEVELS.D07", direction: "ad", levels: true,
      set: "07", amiga: () => amiga_with_levels(2), dos: () => ({ "PLAYER.LST": dos_sample.player }) },
    { shows: "da07 reads the numbered set, pressed from the keyboard", direction: "da", set: "07", keyboard: true,
      amiga: () => ({}), dos: () => ({ "PLAYER.L07": dos_sample.player, "HALLFAME.L07": dos_sample.fame }) },
    { shows: "a short ZEZA_03 is refused with the error line and no download", direction: "ad",
      amiga: () => ({ ZEZA_03: sample.subarray(0, 1200) }), dos: () => ({}), refused: true },
  ];

  for (const job of jobs) {
    it(job.shows, async () => {
      const files = { ...job, amiga: job.amiga(), dos: job.dos() };
      const native = run_native(files);
      assert.equal(native.status === 0, !job.refused, `the native run: ${native.errors}`);
      const page = await open_page();
      try {
        const shown = await run_in_page(page, files, job);
        assert_same(shown, native);
        assert.equal(shown.zipped, native.written.length > 2, "more than two files come as one zip");
        assert.equal(shown.command, `korvix ${word_of(job)} amiga dos`);
        if (job.refused) assert.equal(await page.$$eval("#downloads a", (links) => links.length), 0);
        if (job.screenshot) await page.screenshot({ path: screenshot, fullPage: true });
      } finally {
        await page.close();
      }
    });
  }

  it("a second conversion on the same page starts from the files picked for it", async () => {
    const page = await open_page();
    try {
      await run_in_page(page, { direction: "ad", levels: true, amiga: amiga_with_levels(4), dos: {} });
      const files = { direction: "ad", amiga: { ZEZA_03: sample }, dos: {} };
      assert_same(await run_in_page(page, files), run_native(files));
    } finally {
      await page.close();
    }
  });

  it("works from a file:// address, an install archive too, and stays readable 400 px wide", async () => {
    const page = await open_page(pathToFileURL(path.join(page_dir, "index.html")).href, 400);
    try {
      const files = { direction: "ad", levels: true, amiga: amiga_with_levels(1), dos: {} };
      assert_same(await run_in_page(page, files), run_native(files));
      // The archive reader comes inside the page's script too: nothing is fetched from file://.
      const archive = { direction: "ad", image: true, amiga: { "Zeza.zip": Buffer.from(zipSync({ "Zeza/ZEZA_03": patterned(2048, 5) })) },
                        saves: { ZEZA_03: sample }, dos: {} };
      const native = run_native_install(archive);
      assert.equal(native.status, 0, native.errors);
      assert_same(await run_in_page(page, archive), native);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `the page is ${overflow} px wider than the window`);
    } finally {
      await page.close();
    }
  });

  it("asks for nothing outside the page", () => {
    const outside = requests.filter((url) => !url.startsWith(origin + "/") && !/^(data|blob|file):/.test(url));
    assert.deepEqual(outside, []);
  });
});

function cut_short(packed) {
  return packed.subarray(0, packed.length - 100);
}

// The stream's CRC-32, in the trailer's first four bytes, turned wrong.
function bad_check(packed) {
  const damaged = Buffer.from(packed);
  damaged[damaged.length - 8] ^= 0xff;
  return damaged;
}

describe("the page converts inside a disk image", () => {
  const game = () => ({ ZEZA_03: sample, ZEZA_02: patterned(LEVEL_LIST_FILE_MIN_SIZE, 3),
                        ZEZA_10: patterned(AMIGA_LEVEL_FILE_SIZE, 1) });
  const adf = (inner) => ({ "Game.adf": floppy(game(), inner) });
  const adz = () => ({ "Game.adz": zlib.gzipSync(floppy(game())) });
  const jobs = [
    { shows: "adl from an .adf", direction: "ad", levels: true, amiga: adf, dos: () => ({}) },
    { shows: "dal into an .adf", direction: "da", levels: true, amiga: adf, dos: () => dos_with_levels(2) },
    { shows: "adl from an .adz, unpacked in the page", direction: "ad", levels: true, amiga: adz, dos: () => ({}) },
    { shows: "dal into an .adz, offered packed under its own name", direction: "da", levels: true, amiga: adz,
      dos: () => dos_with_levels(2) },
    { shows: "dal into the folder Saves inside an .adf", direction: "da", levels: true, inner: "Saves",
      amiga: () => adf("Saves"), dos: () => dos_with_levels(1) },
    { shows: "an .adz that unpacks to no floppy is refused as the command line refuses it", direction: "ad",
      amiga: () => ({ "Game.adz": zlib.gzipSync(patterned(4096, 4)) }), dos: () => ({}), refused: true },
    { shows: "a cut-short .adz ends before its last byte, as zlib tells it", direction: "ad",
      amiga: () => ({ "Game.adz": cut_short(zlib.gzipSync(floppy(game()))) }), dos: () => ({}), refused: true },
    { shows: "an .adz whose check does not match gets zlib's reason", direction: "ad",
      amiga: () => ({ "Game.adz": bad_check(zlib.gzipSync(floppy(game()))) }), dos: () => ({}), refused: true },
    { shows: "a floppy named Game.bin is told by its content", direction: "ad", levels: true,
      amiga: () => ({ "Game.bin": floppy(game()) }), dos: () => ({}) },
  ];

  for (const job of jobs) {
    it(job.shows, async () => {
      const files = { ...job, image: true, amiga: job.amiga(), dos: job.dos() };
      await compared_run(files, async (shown, page) => {
        assert.equal(shown.command, `korvix ${word_of(job)} ${amiga_argument(files)} dos`);
        const image_written = shown.written.some((f) => f.side === "amiga");
        if (job.direction === "da" && !job.refused) assert.ok(image_written, "the image is offered");
        assert.equal(await page.isVisible("#emulator-advice"), image_written, "the emulator advice beside an updated image");
      });
    });
  }
});

describe("the page reads and writes a floppy through the overlay picked with it", () => {
  // The base holds another save than the one written through the overlay.
  const base = () => floppy({ ZEZA_03: patterned(2048, 9) });
  const player_files = () => ({ "PLAYER.LST": dos_sample.player, "HALLFAME.LST": dos_sample.fame });
  let updated;  // the overlay the native da wrote

  async function run_both(job) {
    const native = run_native(job);
    assert.equal(native.status, 0, `the native run: ${native.errors}`);
    const page = await open_page();
    try {
      const shown = await run_in_page(page, job);
      assert.equal(shown.errors, native.errors, "standard error");
      assert.equal(shown.report, native.report, "the report");
      assert.equal(shown.status, native.status, "exit status");
      assert.equal(shown.command, ["korvix", word_of(job), amiga_argument(job), "dos", ...overlay_option(job)].join(" "));
      const listing = (files) => files.map((f) => `${f.side}/${f.name}`).sort();
      assert.deepEqual(listing(shown.written), listing(native.written), "the files written");
      assert.equal(await page.isVisible("#emulator-advice"), shown.written.some((f) => f.side === "amiga"),
                   "the emulator advice beside an updated overlay");
      return { shown, native };
    } finally {
      await page.close();
    }
  }

  it("da on an .adf with its .sdf: the overlay is offered, written as the command line writes it, the image is not", async () => {
    const job = { direction: "da", image: true, overlay: "Game.sdf", amiga: { "Game.adf": base(), "Game.sdf": empty_overlay() },
                  dos: player_files() };
    const { shown, native } = await run_both(job);
    assert.match(native.errors, /^korvix: reading 'Game\.adf' through its overlay 'Game\.sdf'$/m);
    assert.deepEqual(shown.written.map((f) => `${f.side}/${f.name}`), ["amiga/Game.sdf"], "the image is not offered");
    const [page_overlay, native_overlay] = [shown, native].map((run) => run.written.find((f) => f.name === "Game.sdf").data);
    assert.ok(overlay_table(page_overlay).equals(overlay_table(native_overlay)), "the same tracks, slots and bit lengths");
    const page_disk = merged_floppy(base(), page_overlay), native_disk = merged_floppy(base(), native_overlay);
    assert.ok(!native_disk.equals(base()), "the overlay holds the change");
    assert.deepEqual(differences_but_dates(page_disk, native_disk), [], "the disk the emulator shows, but for its dates");
    updated = native_overlay;
  });

  it("ad through an overlay named otherwise: --overlay, and the save the overlay holds", async () => {
    assert.ok(updated, "the da above wrote the overlay");
    const job = { direction: "ad", image: true, overlay: "Saved.uae", overlay_named: true,
                  amiga: { "Game.adf": base(), "Saved.uae": updated }, dos: {} };
    const { shown, native } = await run_both(job);
    assert_same(shown, native);
    assert.ok(shown.written.find((f) => f.name === "PLAYER.LST").data.equals(dos_sample.player), "the overlay's save");
  });
});

describe("the page reads and writes a FAT image as the DOS side", { skip: missing_fat_tools().length ? `missing ${missing_fat_tools()}` : false }, () => {
  const readme = patterned(700, 1);
  const floppy_image = () => ({ "dos.img": fat_volume({ "GAME/README.TXT": readme }) });
  const played = () => fat_volume({ "GAME/PLAYER.LST": dos_sample.player, "GAME/HALLFAME.LST": dos_sample.fame,
                                    "GAME/LEVEL.LST": patterned(LEVEL_LIST_SIZE, 5),
                                    "GAME/LEVELS.DAT": patterned(3 * LEVEL_DATA_SIZE, 6) }, { bits: 16, kib: 16384 });
  const jobs = [
    { shows: "adl into the folder GAME of a FAT12 floppy: the image is offered with the changed sectors in", direction: "ad",
      levels: true, amiga: () => amiga_with_levels(3), dos: floppy_image, dos_inner: "GAME" },
    { shows: "dal from a FAT16 image named otherwise, told by its content, the folder named in lower case", direction: "da",
      levels: true, amiga: () => ({ ZEZA_02: patterned(LEVEL_LIST_FILE_MIN_SIZE, 8) }), dos: () => ({ "Drive C.bin": played() }),
      dos_inner: "game" },
    { shows: "a folder the image lacks is refused as the command line refuses it", direction: "ad",
      amiga: () => ({ ZEZA_03: sample }), dos: floppy_image, dos_inner: "SAVES", refused: true },
    { shows: "an Amiga floppy picked as the DOS side is refused by its kind", direction: "ad",
      amiga: () => ({ ZEZA_03: sample }), dos: () => ({ "Game.adf": floppy({ ZEZA_03: sample }) }), refused: true },
  ];

  for (const job of jobs) {
    it(job.shows, async () => {
      const files = { ...job, dos_is_image: true, amiga: job.amiga(), dos: job.dos() };
      await compared_run(files, async (shown, page) => {
        assert.equal(shown.command, `korvix ${word_of(job)} amiga ${dos_argument(files)}`);
        const image = shown.written.find((f) => f.side === "dos");
        if (job.direction === "ad" && !job.refused) {
          assert.deepEqual(shown.written.map((f) => `${f.side}/${f.name}`), ["dos/dos.img"], "the image alone");
          const checked = fat_check(image.data);
          assert.equal(checked.status, 0, checked.said);
        }
        assert.equal(await page.isVisible("#emulator-advice"), Boolean(image), "the emulator advice beside an updated image");
      });
    });
  }

  it("ad into a FAT image picked to update in place: the sectors written back make the command line's image", async () => {
    const image = floppy_image()["dos.img"];
    const files = { direction: "ad", levels: true, amiga: amiga_with_levels(2), dos: { "dos.img": image }, dos_is_image: true,
                    dos_inner: "GAME", dos_picked: true };
    const native = run_native(files);
    assert.equal(native.status, 0, native.errors);
    const page = await open_page();
    try {
      await pickable_in_place(page, "dos.img", image);
      await page.click("#dos-image-pick");
      await page.waitForFunction(() => document.getElementById("command").textContent === "korvix ad amiga dos.img");
      await start_in_page(page, files);
      const shown = await outcome_in_page(page);
      assert_same(shown, native);
      await page.click("#write-back");
      await page.waitForFunction(() => /^Wrote \d+ changed blocks? into dos.img\.$/.test(document.getElementById("written-back").textContent));
      const written = await private_file(page, "dos.img");
      assert.deepEqual(fat_differences_but_dates(written, native.written[0].data), [], "the image written in place");
    } finally {
      await page.close();
    }
  });
});

// An install archive built by the archivers, as an install holds the game:
// the slave at the top of the install folder, the game's files in data/.
function install_archive(kind, files, { password } = {}) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "korvix-install-"));
  try {
    fs.mkdirSync(path.join(work, "Zeza/data"), { recursive: true });
    fs.writeFileSync(path.join(work, "Zeza/Zeza.slave"), patterned(500, 7));
    for (const [name, data] of Object.entries(files)) fs.writeFileSync(path.join(work, "Zeza/data", name), data);
    const names = ["Zeza/Zeza.slave", ...Object.keys(files).map((name) => `Zeza/data/${name}`)];
    if (kind === "lha") execFileSync("jlha", ["ao5", "Zeza.lha", ...names], { cwd: work, stdio: "ignore" });
    else execFileSync("zip", ["-q", "-X", ...(password ? ["-P", password] : []), "Zeza.zip", ...names], { cwd: work });
    return fs.readFileSync(path.join(work, `Zeza.${kind}`));
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

// The native run of an archive job: the archive beside dos/ and, when the
// job picks one, the save folder saves/, named with --overlay; under a home
// folder of no emulator, as the page's file system is.
function run_native_install(job) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "korvix-native-"));
  try {
    const name = Object.keys(job.amiga)[0];
    fs.writeFileSync(path.join(work, name), job.amiga[name]);
    fs.mkdirSync(path.join(work, "dos"));
    fs.mkdirSync(path.join(work, "home"));
    for (const [file, data] of Object.entries(job.dos)) fs.writeFileSync(path.join(work, "dos", file), data);
    const saves = path.join(work, "saves");
    if (job.saves) {
      fs.mkdirSync(saves);
      for (const [file, data] of Object.entries(job.saves)) fs.writeFileSync(path.join(saves, file), data);
    }
    const before = [folder_state(path.join(work, name)), folder_state(saves), folder_state(path.join(work, "dos"))];
    const env = { PATH: process.env.PATH, HOME: path.join(work, "home") };
    const run = spawnSync(korvix, [word_of(job), amiga_argument(job), "dos", ...(job.saves ? ["--overlay", "saves"] : [])],
                          { cwd: work, env });
    return {
      status: run.status,
      report: run.stdout.toString("utf8"),
      errors: run.stderr.toString("utf8"),
      written: [...written_between("amiga", before[0], folder_state(path.join(work, name))),
                ...written_between("amiga", before[1], folder_state(saves)),
                ...written_between("dos", before[2], folder_state(path.join(work, "dos")))],
    };
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

// An LHA archive of stored (-lh0-) members with level-0 headers, written
// here so that a header can claim another size than its member holds, and a
// name be ISO-8859-1 bytes, as an Amiga archiver writes them.
function stored_lha(members) {
  const crc16 = (data) => {
    let crc = 0;
    for (const byte of data) {
      crc ^= byte;
      for (let bit = 0; bit < 8; ++bit) crc = crc & 1 ? (crc >>> 1) ^ 0xa001 : crc >>> 1;
    }
    return crc;
  };
  const parts = [];
  for (const { name, data, claimed } of members) {
    const header = Buffer.alloc(22 + name.length + 2);
    header.write("-lh0-", 0, "latin1");
    header.writeUInt32LE(data.length, 5);
    header.writeUInt32LE(claimed ?? data.length, 9);
    header.writeUInt32LE(0x5a210000, 13);
    header.writeUInt8(0x20, 17);
    header.writeUInt8(name.length, 19);
    header.write(name, 20, "latin1");
    header.writeUInt16LE(crc16(data), 20 + name.length);
    const sum = [...header].reduce((a, b) => (a + b) & 0xff, 0);
    parts.push(Buffer.from([header.length, sum]), header, data);
  }
  return Buffer.concat([...parts, Buffer.from([0])]);
}

// The archive's byte at the middle of its last member's packed data, flipped.
function damaged_at_end(archive) {
  const copy = Buffer.from(archive);
  copy[Math.floor(copy.length * 0.75)] ^= 0xff;
  return copy;
}

const missing_archivers = ["jlha", "zip"].filter((tool) => spawnSync("sh", ["-c", `command -v ${tool}`]).status !== 0);

describe("the page reads an install archive with its save folder as the command line does",
         { skip: missing_archivers.length ? `missing ${missing_archivers}` : false }, () => {
  const game = () => amiga_with_levels(3);
  const jobs = [
    { shows: "adl on an LHA archive (-lh5-): the save folder's ZEZA_03 and level over the archive's", direction: "ad",
      levels: true, kind: "lha", files: game, saves: () => ({ ZEZA_03: sample, [level_file(2)]: patterned(AMIGA_LEVEL_FILE_SIZE, 42) }),
      dos: () => ({}) },
    { shows: "da on a ZIP archive picked with its save folder's file: ZEZA_03 goes into the save folder, the archive stays unwritten",
      direction: "da", kind: "zip", together: true, files: () => ({ ZEZA_03: patterned(2048, 3) }), saves: () => ({ ZEZA_03: patterned(2048, 4) }),
      dos: () => ({ "PLAYER.LST": dos_sample.player, "HALLFAME.LST": dos_sample.fame }) },
    { shows: "dal on an LHA archive with a folder named in it: ZEZA_02 and the levels written whole into the save folder",
      direction: "da", levels: true, kind: "lha", inner: "zeza/DATA", files: game, saves: () => ({ ZEZA_03: sample }),
      dos: () => dos_with_levels(3) },
    { shows: "ad on a ZIP archive with no save folder picked: the archive alone", direction: "ad", kind: "zip",
      files: () => ({ ZEZA_03: sample }), dos: () => ({}) },
    { shows: "da with no save folder picked is refused as the command line refuses it", direction: "da", kind: "lha",
      files: () => ({ ZEZA_03: sample }), dos: () => ({ "PLAYER.LST": dos_sample.player, "HALLFAME.LST": dos_sample.fame }),
      refused: true },
    { shows: "a damaged member on the way to a needed file gives the command line's line", direction: "ad", levels: true,
      kind: "lha", files: game, damaged: true, saves: () => ({ ZEZA_03: sample }), dos: () => ({}), refused: true },
    { shows: "a folder of ISO-8859-1 bytes, typed in any case, holds the game of stored members", direction: "ad",
      kind: "lha", inner: "z\u00c9za/data", dos: () => ({}),
      archive: () => stored_lha([{ name: "Z\u00e9za\\Z\u00e9za.slave", data: patterned(40, 1) },
                                 { name: "Z\u00e9za\\data\\ZEZA_03", data: sample }]) },
    { shows: "a ZIP whose names are marked as UTF-8: its folder Z\u00e9za typed in any case, a name beyond ISO-8859-1 passed over",
      direction: "ad", kind: "zip", inner: "Z\u00c9ZA/data", dos: () => ({}),
      archive: () => Buffer.from(zipSync({ "Z\u00e9za/Z\u00e9za.slave": patterned(40, 1), "Z\u00e9za/data/ZEZA_03": sample,
                                           "Z\u00e9za/data/\u65e5\u672c": patterned(10, 2) })) },
    { shows: "a member shorter than its header says is refused as damaged, by the count of its bytes", direction: "ad",
      kind: "lha", dos: () => ({}), refused: true,
      archive: () => stored_lha([{ name: "Z\u00e9za\\data\\ZEZA_03", data: sample, claimed: sample.length + 52 }]) },
    { shows: "a member longer than its header says is refused as damaged, by the count of its bytes", direction: "ad",
      kind: "lha", dos: () => ({}), refused: true,
      archive: () => stored_lha([{ name: "Zeza\\data\\ZEZA_03", data: Buffer.concat([sample, patterned(70000, 3)]),
                                   claimed: sample.length }]) },
    { shows: "a member whose header says more than 16 MiB is refused before it is unpacked", direction: "ad",
      kind: "lha", dos: () => ({}), refused: true,
      archive: () => stored_lha([{ name: "Zeza\\data\\ZEZA_03", data: sample, claimed: (16 << 20) + 1 }]) },
    { shows: "an encrypted member is refused", direction: "ad", kind: "zip", password: "secret",
      files: () => ({ ZEZA_03: sample }), dos: () => ({}), refused: true },
  ];

  for (const job of jobs) {
    it(job.shows, async () => {
      const name = `Zeza.${job.kind}`;
      const archive = job.archive ? job.archive() : install_archive(job.kind, job.files(), job);
      const files = { ...job, image: true, amiga: { [name]: job.damaged ? damaged_at_end(archive) : archive },
                      saves: job.saves && job.saves(), dos: job.dos() };
      await compared_run(files, async (shown) => {
        assert.ok(!shown.written.some((file) => file.name === name), "the archive is never offered");
        assert.equal(shown.command, `korvix ${word_of(job)} ${amiga_argument(files)} dos${job.saves ? " --overlay saves" : ""}`);
      }, run_native_install);
    });
  }
});

describe("the page draws the players beside the report", () => {
  const MARKS = ["open", "solved", "skipped"];
  const RECORD = 128, NAME = 0, LEVEL_STATES = 12, LEVELS = 111;

  // The players of a PLAYER.LST as this test reads the bytes: every slot
  // with a name or a level touched, its name and the mark of each level.
  function players_of(list) {
    const players = [];
    for (let p = 0; p < list.length / RECORD; ++p) {
      const record = list.subarray(p * RECORD, (p + 1) * RECORD);
      const name_bytes = record.subarray(NAME, NAME + 8);
      const end = name_bytes.indexOf(0);
      const name = name_bytes.subarray(0, end < 0 ? 8 : end).toString("latin1");
      const levels = Array.from(record.subarray(LEVEL_STATES, LEVEL_STATES + LEVELS), (state) => MARKS[state] || "other");
      if (name || levels.some((mark) => mark !== "open")) players.push({ number: p + 1, name, levels });
    }
    return players;
  }

  async function drawn(page) {
    return page.$$eval("#players li.player", (rows) => rows.map((row) => ({
      number: Number(row.dataset.number),
      name: row.querySelector(".player-name").textContent,
      levels: Array.from(row.querySelectorAll(".strip .level"), (level) => level.dataset.mark),
    })));
  }

  async function strip_label(page, number) {
    return page.$eval(`#players li[data-number="${number}"] .strip`, (strip) => strip.getAttribute("aria-label"));
  }

  it("after ad: the levels of each player are the states of the PLAYER.LST written", async () => {
    const files = { direction: "ad", amiga: { ZEZA_03: sample }, dos: {} };
    const native = run_native(files);
    const page = await open_page();
    try {
      assert_same(await run_in_page(page, files), native);
      const written = native.written.find((file) => file.name === "PLAYER.LST").data;
      assert.deepEqual(await drawn(page), players_of(written));
      assert.equal((await drawn(page)).length, 5);
      assert.equal(await strip_label(page, 2), "Levels of BARNABY: solved 1–7, 9–20, 22–37; skipped 8, 21; open from 38");
      assert.equal(await strip_label(page, 1), "Levels of ASTRIDUR: all 111 levels solved");
      const head = await page.$eval('#players li[data-number="2"] .player-head', (row) => row.innerText.replace(/\s+/g, " "));
      assert.equal(head, "BARNABY at level 38 012:45:09");
    } finally {
      await page.close();
    }
  });

  it("before da: the levels are those of the picked PLAYER.LST, holes and strange states too", async () => {
    const player = Buffer.from(dos_sample.player);
    player[2 * RECORD + LEVEL_STATES + 9] = 0;    // CORDELIA's level 10 open again
    player[3 * RECORD + LEVEL_STATES + 2] = 7;    // a state no edition writes
    player.write("ZED", 7 * RECORD, "latin1");     // a new player with nothing solved
    const files = { direction: "da", amiga: {}, dos: { "player.lst": player, "HALLFAME.LST": dos_sample.fame } };
    const native = run_native(files);
    const page = await open_page();
    try {
      assert_same(await run_in_page(page, files), native);
      assert.deepEqual(await drawn(page), players_of(player));
      assert.match(await page.textContent("#players h3"), /dos\/player\.lst/);
      assert.equal(await strip_label(page, 4), "Levels of DMITRIUS: solved 1, 4–5; skipped 2; in an unknown state 3; open from 6");
      assert.match(await page.textContent('#players li[data-number="3"] .player-level'), /^at level 10$/);
      assert.equal(await strip_label(page, 8), "Levels of ZED: all 111 levels open");
    } finally {
      await page.close();
    }
  });

  it("a run that prints no report draws no players", async () => {
    const page = await open_page();
    try {
      await run_in_page(page, { direction: "ad", amiga: { ZEZA_03: sample }, dos: {} });
      await run_in_page(page, { direction: "da", amiga: {}, dos: { "PLAYER.LST": dos_sample.player } });
      assert.equal(await page.$eval("#players", (section) => section.hidden), true);
      assert.equal(await page.$$eval("#players li", (rows) => rows.length), 0);
    } finally {
      await page.close();
    }
  });
});


// The renderer processes of the test's browser, whose memory holds the page
// and its worker: the descendants of the browser started on the profile.
function renderer_memory() {
  const processes = new Map();
  for (const pid of fs.readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    try {
      const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
      const args = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8");
      processes.set(pid, { parent: status.match(/^PPid:\s+(\d+)/m)[1], rss: Number((status.match(/^VmRSS:\s+(\d+)/m) || [0, 0])[1]) * 1024, args });
    } catch {
      // Gone meanwhile.
    }
  }
  const browser = [...processes].find(([, p]) => p.args.includes(profile) && !p.args.includes("--type="));
  const ours = (pid) => {
    for (let at = pid; at && processes.has(at); at = processes.get(at).parent) if (at === browser?.[0]) return true;
    return false;
  };
  let total = 0;
  for (const [pid, p] of processes) if (p.args.includes("--type=renderer") && ours(pid)) total += p.rss;
  return total;
}

describe("one result, never frozen, in the command line's words", () => {
  const BIG_BLOCKS = 524288;  // 256 MB
  let big;  // a folder of large files, each made once

  before(() => {
    big = fs.mkdtempSync(path.join(os.tmpdir(), "korvix-big-"));
    fs.mkdirSync(path.join(big, "files"));
    fs.writeFileSync(path.join(big, "files/ZEZA_03"), sample);
    execFileSync(make_image, [path.join(big, "Work.hdf"), "1", String(BIG_BLOCKS), path.join(big, "files")]);
    // 700 MB of nothing, sparse: neither a DOS boot block nor a partition table.
    fs.closeSync(fs.openSync(path.join(big, "Zero700.hdf"), "w"));
    fs.truncateSync(path.join(big, "Zero700.hdf"), 739280072);
  });

  after(() => fs.rmSync(big, { recursive: true, force: true }));

  it("saves every file into the picked folder, replacing the old ones", async () => {
    const page = await open_page();
    try {
      // The folder the user would pick, in the origin's private file system.
      await page.evaluate(async () => {
        const root = await navigator.storage.getDirectory();
        await root.removeEntry("dos", { recursive: true }).catch(() => {});
        const dos = await root.getDirectoryHandle("dos", { create: true });
        for (const [name, text] of [["PLAYER.LST", "the old save"], ["KEEP.TXT", "not korvix's"]]) {
          const stream = await (await dos.getFileHandle(name, { create: true })).createWritable();
          await stream.write(text);
          await stream.close();
        }
        window.showDirectoryPicker = async () => dos;
      });
      const files = { direction: "ad", levels: true, amiga: amiga_with_levels(4), dos: {} };
      const native = run_native(files);
      await start_in_page(page, files);
      await page.waitForSelector("#outcome[data-status]");
      await page.click("#save-into-folder");
      await page.waitForFunction(() => /^Saved/.test(document.getElementById("saved").textContent));
      const saved = await page.evaluate(async () => {
        const dos = await (await navigator.storage.getDirectory()).getDirectoryHandle("dos");
        const found = {};
        for await (const [name, handle] of dos.entries()) {
          found[name] = Array.from(new Uint8Array(await (await handle.getFile()).arrayBuffer()));
        }
        return found;
      });
      assert.equal(Buffer.from(saved["KEEP.TXT"]).toString(), "not korvix's");
      delete saved["KEEP.TXT"];
      assert.deepEqual(Object.keys(saved).sort(), native.written.map((file) => file.name).sort());
      for (const file of native.written) assert.ok(Buffer.from(saved[file.name]).equals(file.data), `${file.name} byte for byte`);
    } finally {
      await page.close();
    }
  });

  // Round trips to the page's main thread, reading its progress line, and
  // the renderers' memory, sampled until the job ends.
  async function watched(page) {
    const baseline = renderer_memory();
    assert.ok(baseline > 0, "the renderers are found");
    let slowest = 0, samples = 0, peak = baseline;
    const steps = new Set();
    while (!(await page.$("#outcome[data-status]"))) {
      const asked = Date.now();
      steps.add(await page.evaluate(() => document.getElementById("busy").textContent));
      slowest = Math.max(slowest, Date.now() - asked);
      peak = Math.max(peak, renderer_memory());
      ++samples;
    }
    return { slowest, samples, grown: peak - baseline, steps };
  }

  for (const direction of ["ad", "da"]) {
    it(`${direction} on a 256 MB hard-disk image reads it in place: memory stays low and the page answers`, async () => {
      const page = await open_page();
      try {
        const files = { direction, image: true, amiga: { "Work.hdf": null }, amiga_paths: [path.join(big, "Work.hdf")],
                        dos: direction === "da" ? { "PLAYER.LST": dos_sample.player, "HALLFAME.LST": dos_sample.fame } : {} };
        const native = run_native(files);
        assert.equal(native.status, 0, native.errors);
        await start_in_page(page, files);
        const job = await watched(page);
        const memory = await page.evaluate(() => ({
          module: Number(document.body.dataset.heap), page: performance.memory.usedJSHeapSize }));
        console.log(`${direction} 256 MB: ${job.samples} round trips, slowest ${job.slowest} ms; ` +
                    `renderers grew ${(job.grown / 2 ** 20).toFixed(1)} MB, module ${memory.module / 2 ** 20} MB, ` +
                    `page heap ${(memory.page / 2 ** 20).toFixed(1)} MB`);
        assert.ok(job.slowest < 250, `the main thread took ${job.slowest} ms to answer`);
        assert.ok(job.steps.has("Working: converting…"), `the progress line showed ${[...job.steps]}`);
        assert.ok(job.grown < 64 * 2 ** 20, `the renderers grew by ${job.grown} bytes`);
        assert.ok(memory.module + memory.page < 64 * 2 ** 20, `module and page hold ${memory.module + memory.page} bytes`);
        const shown = await outcome_in_page(page);
        assert.equal(shown.errors, native.errors);
        assert.equal(shown.report, native.report);
        if (direction === "ad") {
          assert_same(shown, native);
        } else {
          const [image] = shown.written;
          assert.deepEqual(shown.written.map((f) => `${f.side}/${f.name}`), ["amiga/Work.hdf"]);
          assert.deepEqual(differences_but_dates(image.data, native.written[0].data, BIG_BLOCKS / 2), []);
        }
      } finally {
        await page.close();
      }
    });
  }

  // dal is two commits of one image, the players and then the level set:
  // the image offered and the one written in place must both hold the
  // blocks of every job, as the command line's image does.
  for (const word of ["da", "dal"]) {
    it(`${word} into a picked hard-disk image: the offered image and the changed blocks written back hold every job`, async () => {
      const blocks = 4000;
      const folder = path.join(big, `small-${word}`);
      fs.mkdirSync(path.join(folder, "files"), { recursive: true });
      const amiga = amiga_with_levels(0);
      amiga.ZEZA_03 = Buffer.alloc(sample.length);
      for (const [name, data] of Object.entries(amiga)) fs.writeFileSync(path.join(folder, "files", name), data);
      execFileSync(make_image, [path.join(folder, "Work.hdf"), "1", String(blocks), path.join(folder, "files")]);
      const image = fs.readFileSync(path.join(folder, "Work.hdf"));
      const files = { direction: "da", levels: word === "dal", image: true, picked: true, amiga: { "Work.hdf": image },
                      dos: dos_with_levels(3) };
      const native = run_native(files);
      assert.equal(native.status, 0, native.errors);
      const page = await open_page();
      try {
        await pickable_in_place(page, "Work.hdf", image);
        await page.click("#amiga-image-pick");
        await page.waitForFunction(() => document.getElementById("command").textContent === "korvix ad Work.hdf dos");
        await start_in_page(page, files);
        const shown = await outcome_in_page(page);
        assert.equal(shown.errors, native.errors);
        assert.equal(shown.report, native.report);
        assert.equal(shown.status, 0);
        assert.deepEqual(shown.written.map((f) => `${f.side}/${f.name}`), ["amiga/Work.hdf"]);
        assert.deepEqual(differences_but_dates(shown.written[0].data, native.written[0].data, blocks / 2), [], "the offered image");
        await page.click("#write-back");
        await page.waitForFunction(() => /^Wrote \d+ changed blocks? into Work.hdf\.$/.test(document.getElementById("written-back").textContent));
        const written = await private_file(page, "Work.hdf");
        assert.deepEqual(differences_but_dates(written, native.written[0].data, blocks / 2), [], "the image written in place");
      } finally {
        await page.close();
      }
    });
  }

  it("a 700 MB file gets the command line's refusal, never a bare number", async () => {
    const files = { direction: "ad", image: true, amiga: { "Zero700.hdf": null }, amiga_paths: [path.join(big, "Zero700.hdf")], dos: {} };
    const native = run_native(files);
    assert.match(native.errors, /^korvix: 'Zero700.hdf' is not an Amiga disk image: /);
    const page = await open_page();
    try {
      assert_same(await run_in_page(page, files), native);
    } finally {
      await page.close();
    }
  });

  // The links of a result die with the next run: after a cancel, nothing of
  // the result before it is left on the screen.
  it("a job can be cancelled, the result before it goes, and the next one runs", async () => {
    const page = await open_page();
    try {
      const next = { direction: "ad", amiga: { ZEZA_03: sample }, dos: {} };
      assert_same(await run_in_page(page, next), run_native(next));
      const files = { direction: "da", image: true, amiga: { "Work.hdf": null }, amiga_paths: [path.join(big, "Work.hdf")],
                      dos: { "PLAYER.LST": dos_sample.player, "HALLFAME.LST": dos_sample.fame } };
      await start_in_page(page, files);
      // Pressed at once, as the page has it, rather than after waiting for no
      // other element to stand over it: by then the job may have finished.
      await page.$eval("#cancel", (button) => button.click());
      assert.equal(await page.textContent("#busy"), "Cancelled: nothing was written.");
      assert.equal(await page.isHidden("#outcome"), true);
      assert.equal(await page.$$eval("#downloads a, #downloads button", (found) => found.length), 0, "no links left");
      assert_same(await run_in_page(page, next), run_native(next));
    } finally {
      await page.close();
    }
  });

  it("lists picked files by name, names each picker apart, and asks for the image folder only with an image, the save folder only with an archive", async () => {
    const page = await open_page();
    try {
      await page.setInputFiles("#dos-files", as_upload({ "PLAYER.LST": dos_sample.player, "HALLFAME.LST": dos_sample.fame, "LEVEL.LST": sample }));
      assert.deepEqual(await page.$$eval("#dos-picked li", (items) => items.map((item) => item.textContent.split(" ")[0])),
                       ["HALLFAME.LST", "LEVEL.LST", "PLAYER.LST"]);
      for (const [name, id] of [["Choose files for the Amiga side", "amiga-files"], ["Choose a folder for the Amiga side", "amiga-folder"],
                                ["Choose files for the DOS side", "dos-files"], ["Choose a folder for the DOS side", "dos-folder"]]) {
        assert.equal(await page.getByLabel(name, { exact: true }).getAttribute("id"), id);
      }
      assert.equal(await page.isVisible("#image-folder"), false, "no image picked");
      await page.setInputFiles("#amiga-files", as_upload({ "Game.bin": floppy({ ZEZA_03: sample }) }));
      await page.waitForSelector("#image-folder", { state: "visible" });
      assert.equal(await page.textContent("#command"), "korvix ad Game.bin dos");
      await page.setInputFiles("#amiga-files", as_upload({ ZEZA_03: sample }));
      await page.waitForSelector("#image-folder", { state: "hidden" });
      assert.equal(await page.isVisible("#save-folder-field"), false, "no archive picked");
      await page.setInputFiles("#amiga-files", as_upload({ "Zeza.bin": install_archive("zip", { ZEZA_03: sample }) }));
      await page.waitForSelector("#save-folder-field", { state: "visible" });
      assert.equal(await page.textContent("#command"), "korvix ad Zeza.bin dos");
      await page.setInputFiles("#saves-files", as_upload({ ZEZA_03: sample }));
      assert.equal(await page.textContent("#command"), "korvix ad Zeza.bin dos --overlay saves");
    } finally {
      await page.close();
    }
  });

  it("a usage error shows the command line's line and the page's own hint, not its options", async () => {
    const files = { direction: "ad", set: ":x", amiga: { ZEZA_03: sample }, dos: {} };
    const native = run_native(files);
    assert.equal(native.status, 2);
    const page = await open_page();
    try {
      const shown = await run_in_page(page, files);
      assert.equal(shown.errors, native.errors);
      assert.equal(shown.status, 2);
      assert.equal(await page.isVisible("#usage"), true);
      assert.doesNotMatch(await page.textContent("#outcome"), /--backup|--dry-run/);
    } finally {
      await page.close();
    }
  });
});
