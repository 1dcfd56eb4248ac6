// What two images of one volume written by two runs must share.

const BLOCK = 512;
const ROOT = 880;
const T_HEADER = 2;

// Where two floppies differ, leaving out what a write stamps with the time
// it ran: the dates of header blocks and the root, and those blocks'
// checksums. Two runs a moment apart write the same image but for these.
// root is the root block's number: a double-density floppy's by default,
// half the blocks of a bare hard-disk partition.
export function differences_but_dates(a, b, root_block = ROOT) {
  if (a.length !== b.length) return [`the sizes differ: ${a.length} and ${b.length} bytes`];
  const stamped = (block, offset) => {
    if (a.readUInt32BE(block * BLOCK) !== T_HEADER) return false;
    const root = block === root_block;
    return (offset >= 0x14 && offset < 0x18) || (offset >= 0x1a4 && offset < 0x1b0) ||
           (root && offset >= 0x1d8 && offset < 0x1e4);
  };
  const found = [];
  for (let at = 0; at < a.length && found.length < 10; ++at) {
    if (a[at] !== b[at] && !stamped(Math.floor(at / BLOCK), at % BLOCK)) found.push(`byte ${at} (block ${Math.floor(at / BLOCK)})`);
  }
  return found;
}

// An emulator's overlay of a double-density floppy (UAE-1ADF) with every
// track absent, as FS-UAE creates it: 166 tracks of 12668-byte slots.
const OVERLAY_TRACKS = 166, FS_UAE_SLOT = 12668;
export function empty_overlay() {
  const file = Buffer.alloc(12 + 12 * OVERLAY_TRACKS + OVERLAY_TRACKS * FS_UAE_SLOT);
  file.write("UAE-1ADF", 0, "latin1");
  file.writeUInt16BE(OVERLAY_TRACKS, 10);
  for (let t = 0; t < OVERLAY_TRACKS; ++t) {
    file.writeUInt32BE(1, 12 + 12 * t);
    file.writeUInt32BE(FS_UAE_SLOT, 16 + 12 * t);
  }
  return file;
}

// The table of an overlay: each track's type, slot size and bit length.
export function overlay_table(container) {
  return container.subarray(0, 12 + 12 * container.readUInt16BE(10));
}

// The floppy as the emulator shows it: the overlay's MFM tracks over the
// base. Each sector is found by its sync at any bit offset and put where its
// header says; the checksums are left to korvix's own checks.
const SECTOR_MFM_BYTES = 1080;
export function merged_floppy(base, container) {
  const disk = Buffer.from(base);
  const tracks = container.readUInt16BE(10);
  let at = 12 + 12 * tracks;
  for (let t = 0; t < tracks; ++t) {
    const entry = 12 + 12 * t;
    const type = container.readUInt32BE(entry), slot = container.readUInt32BE(entry + 4);
    const bits = container.readUInt32BE(entry + 8);
    const raw = container.subarray(at, at + slot);
    at += slot;
    if (type !== 1 || bits === 0) continue;
    const bit = (i) => (raw[Math.floor((i % bits) / 8)] >> (7 - ((i % bits) % 8))) & 1;
    const byte = (i) => {
      let b = 0;
      for (let k = 0; k < 8; ++k) b = (b << 1) | bit(i + k);
      return b;
    };
    let window = 0;
    for (let i = 0; i < bits + 32; ++i) {
      window = ((window << 1) | bit(i)) >>> 0;
      if (i < 31 || window !== 0x44894489) continue;
      const start = i + 1;
      const sector = Buffer.alloc(SECTOR_MFM_BYTES);
      for (let k = 0; k < SECTOR_MFM_BYTES; ++k) sector[k] = byte(start + 8 * k);
      const info = ((sector.readUInt32BE(0) & 0x55555555) << 1 | (sector.readUInt32BE(4) & 0x55555555)) >>> 0;
      const track = (info >>> 16) & 0xff, number = (info >>> 8) & 0xff;
      const offset = (track * 11 + number) * BLOCK;
      for (let k = 0; k < BLOCK; ++k) disk[offset + k] = ((sector[56 + k] & 0x55) << 1) | (sector[56 + BLOCK + k] & 0x55);
      i += 8 * SECTOR_MFM_BYTES;  // past this sector's data, where a sync pattern may stand by chance
      window = 0;
    }
  }
  return disk;
}
