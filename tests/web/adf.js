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
