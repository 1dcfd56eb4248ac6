// The converter's side of the page, run in a worker so that the page stays
// responsive however long a job takes. The build puts this code, after the
// module compiled from the command line's own code (create_korvix), pako,
// fflate and libarchive.js's module (create_libarchive, with its WebAssembly
// as LIBARCHIVE_WASM), into one function that the page starts as a worker.
//
// Picked files are lent to the module through WORKERFS: the module reads
// only the blocks it asks for, straight from the picked File, so that a hard
// disk image of hundreds of megabytes is never copied into memory.
"use strict";

const PICKED = "/picked";
// The floppy sizes, and the largest gzip stream of one: even stored without
// compression it adds a few bytes in 64 KB. The command line's bounds.
const HD_FLOPPY_SIZE = 1802240;
const PACKED_FLOPPY_MAX = HD_FLOPPY_SIZE + HD_FLOPPY_SIZE / 64;
// A partition table stands in one of the first 16 blocks.
const BLOCK_BYTES = 512;
const RECOGNITION_BYTES = 16 * BLOCK_BYTES;
// zlib's Z_BUF_ERROR: the stream stopped short of its end.
const Z_BUF_ERROR = -5;

// The converter reads install archives through libarchive.js's module,
// which it finds as globalThis.korvix_libarchive: started before any job, so
// that the converter calls it synchronously. Without it the converter still
// runs, and refuses archives.
function start_libarchive() {
  // Two digits a byte, in lower case as the build writes them.
  const digit = (code) => (code <= 57 ? code - 48 : code - 87);
  const wasm = new Uint8Array(LIBARCHIVE_WASM.length / 2);
  for (let i = 0; i < wasm.length; ++i) {
    wasm[i] = (digit(LIBARCHIVE_WASM.charCodeAt(2 * i)) << 4) | digit(LIBARCHIVE_WASM.charCodeAt(2 * i + 1));
  }
  const quiet = () => {};
  return create_libarchive({ wasmBinary: wasm, locateFile: (name) => name, print: quiet, printErr: quiet })
    .then((module) => { globalThis.korvix_libarchive = module; }, () => {});
}

const started = Promise.all([create_korvix(), start_libarchive()]).then(([korvix]) => korvix);
const reader = new FileReaderSync();

class refusal extends Error {}

function bytes_of(blob) {
  return new Uint8Array(reader.readAsArrayBuffer(blob));
}

// A disk image's kind, "archive" for an install archive, or "".
function kind_of(korvix, file) {
  const head = bytes_of(file.slice(0, RECOGNITION_BYTES));
  return korvix.image_kind_of(head, file.size) || korvix.archive_kind_of(head);
}

// A DOS disk is told by its first sector and its last (a VHD's footer).
function dos_kind_of(korvix, file) {
  if (file.size < BLOCK_BYTES) return "";
  const last = file.size - BLOCK_BYTES;
  return korvix.dos_image_kind_of(bytes_of(file.slice(0, RECOGNITION_BYTES)), bytes_of(file.slice(last, last + BLOCK_BYTES)), file.size);
}

// A packed floppy is unpacked here, since the module has no gzip of its own,
// within the command line's bounds and with its words, zlib's among them.
function unpacked(korvix, file) {
  const name = `'${file.name}'`;
  if (file.size > PACKED_FLOPPY_MAX) {
    throw new refusal(`${name} is packed with gzip, and at ${file.size} bytes is too large for a packed floppy`);
  }
  const chunks = [];
  let size = 0;
  const inflater = new pako.Inflate();
  inflater.onData = (chunk) => {
    size += chunk.length;
    if (size > HD_FLOPPY_SIZE) {
      throw new refusal(`${name} unpacks to more than ${HD_FLOPPY_SIZE} bytes, larger than any floppy`);
    }
    chunks.push(chunk);
  };
  inflater.push(bytes_of(file), true);
  if (inflater.err === Z_BUF_ERROR || (!inflater.err && !inflater.ended)) {
    throw new refusal(`${name} is a damaged gzip file: it ends before its last byte`);
  }
  if (inflater.err) throw new refusal(`${name} is a damaged gzip file: ${inflater.msg || "its data cannot be unpacked"}`);
  const whole = new Uint8Array(size);
  let at = 0;
  for (const chunk of chunks) {
    whole.set(chunk, at);
    at += chunk.length;
  }
  if (korvix.image_kind_of(whole.subarray(0, RECOGNITION_BYTES), size) !== "floppy") {
    throw new refusal(`${name} is not an Amiga disk image: it unpacks to ${size} bytes, which are not a DOS floppy`);
  }
  return whole;
}

// The picked files, each lent from where WORKERFS shows it.
function lend(korvix, request) {
  const { FS } = korvix;
  if (!FS.analyzePath(PICKED).exists) FS.mkdir(PICKED);
  const blobs = [];
  for (const side of ["amiga", "dos", "saves"]) {
    for (const file of request[side] || []) blobs.push({ name: `${side}/${file.name}`, data: file });
  }
  FS.mount(FS.filesystems.WORKERFS, { blobs }, PICKED);
  return (side) => (request[side] || []).map((file) => ({ name: file.name, source: `${PICKED}/${side}/${file.name}` }));
}

// The picked image with its changed blocks put in, as a Blob made of slices
// of the picked file and the blocks: nothing of the image is copied.
function patched(image, changed) {
  const parts = [];
  let at = 0;
  for (const { number, data } of [...changed].sort((a, b) => a.number - b.number)) {
    const offset = number * BLOCK_BYTES;
    if (offset > at) parts.push(image.slice(at, offset));
    parts.push(data);
    at = offset + BLOCK_BYTES;
  }
  if (at < image.size) parts.push(image.slice(at));
  return new Blob(parts, { type: "application/octet-stream" });
}

// What the page offers: each file as a Blob, and its size. A lent image is
// the one picked file of its side.
function offered(file, request) {
  if (file.changedBlocks) {
    const blob = patched(request[file.side][0], file.changedBlocks);
    return { side: file.side, name: file.name, size: blob.size, blob, changedBlocks: file.changedBlocks };
  }
  return { side: file.side, name: file.name, size: file.data.length, blob: new Blob([file.data], { type: "application/octet-stream" }) };
}

// One zip of what was written, under the names the files take in their
// folder: at its top when one side was written, else in amiga/ and dos/.
function zipped(written) {
  const sides = new Set(written.map((file) => file.side));
  const entries = {};
  for (const file of written) entries[sides.size > 1 ? `${file.side}/${file.name}` : file.name] = file.data;
  return new Blob([fflate.zipSync(entries, { level: 6 })], { type: "application/zip" });
}

function convert(korvix, request, progress) {
  const packed = request.amigaIsImage && request.amigaKind === "packed_floppy";
  progress(request.amigaIsImage || request.dosIsImage ? "reading the image" : "reading the files");
  const lent = lend(korvix, request);
  try {
    const amiga = lent("amiga");
    if (packed) amiga[0] = { name: request.amiga[0].name, data: unpacked(korvix, request.amiga[0]) };
    progress("converting");
    const answer = korvix.convert({
      toDos: request.toDos,
      levels: request.levels,
      setNumber: request.setNumber,
      amigaIsImage: request.amigaIsImage,
      withOverlay: Boolean(request.withOverlay),
      imageFolder: request.imageFolder,
      dosIsImage: Boolean(request.dosIsImage),
      dosFolder: request.dosFolder || "",
      amiga,
      dos: lent("dos"),
      saves: lent("saves"),
    });
    progress("packing");
    // The updated image goes back packed, as it came; its overlay, as the emulator keeps it.
    if (packed) {
      const image = request.amiga[0].name;
      for (const file of answer.written.filter((file) => file.side === "amiga" && file.name === image)) {
        file.data = pako.gzip(file.data, { level: 9 });
      }
    }
    // A lent image is never copied, not even into a zip: it is offered alone.
    const whole = answer.written.length > 2 && !answer.written.some((file) => file.changedBlocks);
    answer.zip = whole ? zipped(answer.written) : null;
    answer.written = answer.written.map((file) => offered(file, request));
    answer.heap = korvix.heap_size();
    return answer;
  } finally {
    korvix.FS.unmount(PICKED);
  }
}

// A run the module could not finish: a refusal in the command line's words,
// or memory running out, told as such rather than as the number the module
// throws.
function failed(error, request) {
  if (error instanceof refusal) return `korvix: ${error.message}\n`;
  const files = [...request.amiga, ...request.dos, ...(request.saves || [])].sort((a, b) => b.size - a.size);
  if (files.length && (typeof error === "number" || error instanceof RangeError || /memory/i.test(String(error)))) {
    return `korvix: '${files[0].name}' is too big for the page (${files[0].size} bytes): run korvix on the command line for it\n`;
  }
  return `korvix: ${(error && error.message) || error}\n`;
}

self.onmessage = async (event) => {
  const { id, type } = event.data;
  const korvix = await started;
  const post = (message, transfer = []) => self.postMessage({ id, ...message }, transfer);
  try {
    if (type === "kind") {
      post({ kind: kind_of(korvix, event.data.file) });
    } else if (type === "dos_kind") {
      post({ kind: dos_kind_of(korvix, event.data.file) });
    } else if (type === "convert") {
      const { request } = event.data;
      let answer;
      try {
        answer = convert(korvix, request, (step) => post({ progress: step }));
      } catch (error) {
        answer = { status: 1, report: "", errors: failed(error, request), written: [], zip: null, broken: !(error instanceof refusal) };
      }
      post({ answer });
    } else if (type === "call") {
      // Any other function of the module, over plain values.
      post({ value: korvix[event.data.name](...event.data.args) });
    }
  } catch (error) {
    post({ error: String((error && error.message) || error) });
  }
};

started.then(() => self.postMessage({ ready: true }), (error) => self.postMessage({ ready: false, error: String(error) }));
