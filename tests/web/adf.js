// A fresh FFS double-density floppy holding the given files in its root,
// built here so the disk-image cases need no image from elsewhere.

const BLOCK = 512;
const BLOCKS = 1760;
const ROOT = 880;
const BITMAP = 881;
const HASH_SIZE = 72;
const T_HEADER = 2, T_LIST = 16, ST_ROOT = 1, ST_FILE = -3;

function hash_of(name) {
  let h = name.length;
  for (const c of Buffer.from(name, "latin1")) h = (h * 13 + (c >= 0x61 && c <= 0x7a ? c - 0x20 : c)) & 0x7ff;
  return h % HASH_SIZE;
}

// A normal block's checksum at 0x14 (or 0 for a bitmap): the longs sum to zero.
function seal(image, block, at = 0x14) {
  const base = block * BLOCK;
  image.writeUInt32BE(0, base + at);
  let sum = 0;
  for (let i = 0; i < BLOCK; i += 4) sum = (sum + image.readUInt32BE(base + i)) >>> 0;
  image.writeUInt32BE((0x100000000 - sum) >>> 0, base + at);
}

function put_name(image, block, name) {
  const base = block * BLOCK;
  image[base + 0x1b0] = name.length;
  image.write(name, base + 0x1b1, "latin1");
}

function put_date(image, block, at) {
  image.writeUInt32BE(17000, block * BLOCK + at);  // a fixed day, so the image is the same every run
}

export function format_adf(volume_name, files) {
  const image = Buffer.alloc(BLOCKS * BLOCK);
  image.write("DOS", 0, "latin1");
  image[3] = 1;  // FFS
  image.writeUInt32BE(ROOT, 8);
  let boot_sum = 0;
  for (let i = 0; i < 1024; i += 4) {
    const next = boot_sum + image.readUInt32BE(i);
    boot_sum = next > 0xffffffff ? (next - 0x100000000 + 1) >>> 0 : next >>> 0;
  }
  image.writeUInt32BE(~boot_sum >>> 0, 4);

  const used = new Set([0, 1, ROOT, BITMAP]);
  let next_free = BITMAP + 1;
  const allocate = () => {
    while (used.has(next_free)) ++next_free;
    if (next_free >= BLOCKS) throw new Error("the test image is full");
    used.add(next_free);
    return next_free;
  };

  const root = ROOT * BLOCK;
  image.writeUInt32BE(T_HEADER, root);
  image.writeUInt32BE(HASH_SIZE, root + 0x0c);
  image.writeInt32BE(-1, root + 0x138);
  image.writeUInt32BE(BITMAP, root + 0x13c);
  for (const at of [0x1a4, 0x1d8, 0x1e4]) put_date(image, ROOT, at);
  put_name(image, ROOT, volume_name);
  image.writeInt32BE(ST_ROOT, root + 0x1fc);

  for (const [name, data] of Object.entries(files)) {
    const header = allocate();
    const data_blocks = [];
    for (let at = 0; at < data.length; at += BLOCK) {
      const block = allocate();
      data.copy(image, block * BLOCK, at, Math.min(at + BLOCK, data.length));
      data_blocks.push(block);
    }
    // The header holds the first 72 pointers, extension blocks the rest,
    // each table filled from its end.
    const groups = [];
    for (let k = 0; k < data_blocks.length; k += HASH_SIZE) groups.push(data_blocks.slice(k, k + HASH_SIZE));
    if (groups.length === 0) groups.push([]);
    const tables = groups.map((_, i) => (i === 0 ? header : allocate()));
    groups.forEach((group, i) => {
      const base = tables[i] * BLOCK;
      image.writeUInt32BE(i === 0 ? T_HEADER : T_LIST, base);
      image.writeUInt32BE(tables[i], base + 4);
      image.writeUInt32BE(group.length, base + 8);
      group.forEach((block, n) => image.writeUInt32BE(block, base + 0x134 - 4 * n));
      image.writeUInt32BE(i === 0 ? ROOT : header, base + 0x1f4);
      image.writeUInt32BE(tables[i + 1] || 0, base + 0x1f8);
      image.writeInt32BE(ST_FILE, base + 0x1fc);
      if (i > 0) seal(image, tables[i]);
    });
    const base = header * BLOCK;
    image.writeUInt32BE(data_blocks[0] || 0, base + 0x10);
    image.writeUInt32BE(data.length, base + 0x144);
    put_date(image, header, 0x1a4);
    put_name(image, header, name);
    const bucket = root + 0x18 + 4 * hash_of(name);
    image.writeUInt32BE(image.readUInt32BE(bucket), base + 0x1f0);
    image.writeUInt32BE(header, bucket);
    seal(image, header);
  }
  seal(image, ROOT);

  const bitmap = BITMAP * BLOCK;
  for (let b = 2; b < BLOCKS; ++b) {
    if (used.has(b)) continue;
    const at = bitmap + 4 + 4 * Math.floor((b - 2) / 32);
    image.writeUInt32BE((image.readUInt32BE(at) | (1 << ((b - 2) % 32))) >>> 0, at);
  }
  seal(image, BITMAP, 0);
  return image;
}

// Where two floppies differ, leaving out what a write stamps with the time
// it ran: the dates of header blocks and the root, and those blocks'
// checksums. Two runs a moment apart write the same image but for these.
export function differences_but_dates(a, b) {
  if (a.length !== b.length) return [`the sizes differ: ${a.length} and ${b.length} bytes`];
  const stamped = (block, offset) => {
    if (a.readUInt32BE(block * BLOCK) !== T_HEADER) return false;
    const root = block === ROOT;
    return (offset >= 0x14 && offset < 0x18) || (offset >= 0x1a4 && offset < 0x1b0) ||
           (root && offset >= 0x1d8 && offset < 0x1e4);
  };
  const found = [];
  for (let at = 0; at < a.length && found.length < 10; ++at) {
    if (a[at] !== b[at] && !stamped(Math.floor(at / BLOCK), at % BLOCK)) found.push(`byte ${at} (block ${Math.floor(at / BLOCK)})`);
  }
  return found;
}
