// The page around the converter: it gathers the picked files, hands them to
// the module compiled from the command line's own code, and offers what it
// wrote for download. A classic script, not a module: browsers refuse module
// scripts on pages opened from file://.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);

  // What a drop zone holds: the files last picked or dropped on it.
  const picked = { amiga: [], dos: [] };
  let converter = null;
  let offered = [];  // object URLs of the last downloads, released on the next run

  const IMAGE = /\.(adf|adz|hdf|adf\.gz)$/i;
  // The floppy sizes, and the largest gzip stream of one: even stored without
  // compression it adds a few bytes in 64 KB. The command line's bounds.
  const FLOPPY_SIZES = [901120, 1802240];
  const HD_FLOPPY_SIZE = 1802240;
  const PACKED_FLOPPY_MAX = HD_FLOPPY_SIZE + HD_FLOPPY_SIZE / 64;

  // The Amiga side is a disk image when it is one file named as one.
  function amiga_image() {
    return picked.amiga.length === 1 && IMAGE.test(picked.amiga[0].name) ? picked.amiga[0] : null;
  }

  // A packed floppy is told by its first bytes, as the command line tells it.
  function is_packed(data) {
    return data.length >= 2 && data[0] === 0x1f && data[1] === 0x8b;
  }

  class refusal extends Error {}

  // The module has no gzip of its own, so a packed floppy is unpacked here,
  // within the command line's bounds and with its words for a refusal, and
  // handed over under its own name so that messages name it as it is.
  async function unpacked(name, data) {
    if (data.length > PACKED_FLOPPY_MAX) {
      throw new refusal(`'${name}' is packed with gzip, and at ${data.length} bytes is too large for a packed floppy`);
    }
    const reader = new Blob([data]).stream().pipeThrough(new DecompressionStream("gzip")).getReader();
    const chunks = [];
    let size = 0;
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        chunks.push(value);
        size += value.length;
        if (size > HD_FLOPPY_SIZE) {
          reader.cancel();
          throw new refusal(`'${name}' unpacks to more than ${HD_FLOPPY_SIZE} bytes, larger than any floppy`);
        }
      }
    } catch (error) {
      if (error instanceof refusal) throw error;
      throw new refusal(`'${name}' is a damaged gzip file: its data cannot be unpacked`);
    }
    if (!FLOPPY_SIZES.includes(size)) {
      throw new refusal(`'${name}' is not an Amiga disk image: it unpacks to ${size} bytes, which are not a DOS floppy`);
    }
    const whole = new Uint8Array(size);
    let at = 0;
    for (const chunk of chunks) {
      whole.set(chunk, at);
      at += chunk.length;
    }
    return whole;
  }

  async function packed(data) {
    const piped = new Blob([data]).stream().pipeThrough(new CompressionStream("gzip"));
    return new Uint8Array(await new Response(piped).arrayBuffer());
  }

  function byte_count(size) {
    return size === 1 ? "1 byte" : `${size} bytes`;
  }

  function selected_word() {
    const direction = document.querySelector('input[name="direction"]:checked').value;
    return direction + ($("levels").checked ? "l" : "") + $("set-number").value;
  }

  // The folder inside the image, as it follows the image's name.
  function image_folder() {
    return amiga_image() ? $("image-folder").value.trim() : "";
  }

  function show_command() {
    const image = amiga_image();
    const amiga = image ? image.name + (image_folder() ? `/${image_folder()}` : "") : "amiga";
    $("command").textContent = `korvix ${selected_word()} ${amiga} dos`;
  }

  function show_picked(side) {
    const list = $(`${side}-picked`);
    list.replaceChildren(...picked[side].map((file) => {
      const item = document.createElement("li");
      item.textContent = `${file.name} (${byte_count(file.size)})`;
      return item;
    }));
    show_command();
  }

  // A folder brings its subfolders along; only its own files are the ones
  // the command line would read.
  function take(side, files, from_folder) {
    picked[side] = Array.from(files).filter(
      (file) => !from_folder || file.webkitRelativePath.split("/").length === 2);
    show_picked(side);
  }

  // A dropped folder stands for its own files, as when it is chosen.
  async function dropped_files(transfer) {
    const entries = Array.from(transfer.items, (item) => item.webkitGetAsEntry && item.webkitGetAsEntry());
    if (entries.length !== 1 || !entries[0] || !entries[0].isDirectory) return Array.from(transfer.files);
    const reader = entries[0].createReader();
    const files = [];
    for (;;) {
      const batch = await new Promise((done, failed) => reader.readEntries(done, failed));
      if (batch.length === 0) break;
      for (const entry of batch) {
        if (entry.isFile) files.push(await new Promise((done, failed) => entry.file(done, failed)));
      }
    }
    return files;
  }

  function watch_zone(side) {
    $(`${side}-files`).addEventListener("change", (event) => take(side, event.target.files, false));
    $(`${side}-folder`).addEventListener("change", (event) => take(side, event.target.files, true));
    const zone = $(`${side}-zone`);
    zone.addEventListener("dragover", (event) => {
      event.preventDefault();
      zone.classList.add("over");
    });
    zone.addEventListener("dragleave", () => zone.classList.remove("over"));
    zone.addEventListener("drop", async (event) => {
      event.preventDefault();
      zone.classList.remove("over");
      take(side, await dropped_files(event.dataTransfer), false);
    });
  }

  async function contents(files) {
    return Promise.all(files.map(async (file) => ({ name: file.name, data: new Uint8Array(await file.arrayBuffer()) })));
  }

  function offer(file) {
    const blob = new Blob([file.data], { type: "application/octet-stream" });
    const url = URL.createObjectURL(blob);
    offered.push(url);
    const link = document.createElement("a");
    link.href = url;
    link.download = file.name;
    link.textContent = file.name;
    const item = document.createElement("li");
    item.append(link, ` (${byte_count(file.data.length)})`);
    return item;
  }

  function show_downloads(written) {
    const place = $("downloads");
    place.replaceChildren();
    for (const [side, title] of [["amiga", "For the Amiga side"], ["dos", "For the DOS side"]]) {
      const files = written.filter((file) => file.side === side);
      if (files.length === 0) continue;
      const heading = document.createElement("h3");
      heading.textContent = title;
      const list = document.createElement("ul");
      list.className = "files";
      list.dataset.side = side;
      list.append(...files.map(offer));
      place.append(heading, list);
    }
  }

  function show_outcome(answer) {
    const outcome = $("outcome");
    $("status").textContent = answer.status === 0
      ? "Done: save each file below into its folder, replacing the old one."
      : `Failed (exit status ${answer.status}): ${answer.written.length ? "only the files below were written" : "nothing was written"}.`;
    outcome.dataset.status = String(answer.status);
    for (const [id, text] of [["errors", answer.errors], ["report", answer.report]]) {
      $(id).textContent = text;
      $(id).hidden = text === "";
    }
    show_downloads(answer.written);
    draw_players($("players"), answer.picture);  // picture.js: the players beside the report
    outcome.hidden = false;
    outcome.focus();
  }

  async function convert(event) {
    event.preventDefault();
    $("convert").disabled = true;
    $("busy").textContent = "Converting…";
    try {
      for (const url of offered) URL.revokeObjectURL(url);
      offered = [];
      const image = amiga_image();
      const amiga = await contents(picked.amiga);
      const packed_image = image !== null && is_packed(amiga[0].data);
      if (packed_image) amiga[0].data = await unpacked(image.name, amiga[0].data);
      const answer = converter.convert({
        toDos: document.querySelector('input[name="direction"]:checked').value === "ad",
        levels: $("levels").checked,
        setNumber: $("set-number").value,
        amigaIsImage: image !== null,
        imageFolder: image_folder(),
        amiga,
        dos: await contents(picked.dos),
      });
      // The updated image goes back packed, as it came.
      if (packed_image) {
        for (const file of answer.written.filter((file) => file.side === "amiga")) file.data = await packed(file.data);
      }
      show_outcome(answer);
    } catch (error) {
      // A job that failed, as the command line's exit status 1 says.
      show_outcome({ status: 1, report: "", errors: `korvix: ${error.message || error}\n`, written: [] });
    } finally {
      $("busy").textContent = "";
      $("convert").disabled = false;
    }
  }

  watch_zone("amiga");
  watch_zone("dos");
  for (const id of ["levels", "set-number", "image-folder"]) $(id).addEventListener("input", show_command);
  for (const radio of document.querySelectorAll('input[name="direction"]')) radio.addEventListener("change", show_command);
  $("job").addEventListener("submit", convert);
  show_command();

  create_korvix().then((module) => {
    converter = module;
    $("convert").disabled = false;
    document.body.dataset.ready = "true";
  }, (error) => {
    $("busy").textContent = `The converter could not start: ${error.message || error}`;
  });
})();
