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

  const IMAGE = /\.(adf|adz|hdf)$/i;
  const PACKED = /\.adz$/i;

  // The Amiga side is a disk image when it is one file named as one.
  function amiga_image() {
    return picked.amiga.length === 1 && IMAGE.test(picked.amiga[0].name) ? picked.amiga[0] : null;
  }

  // The image as the converter reads it: an .adz is unpacked here, since the
  // module has no gzip of its own.
  function unpacked_name(name) {
    return name.slice(0, -1) + (name.endsWith("Z") ? "F" : "f");
  }

  async function through(stream, data) {
    const piped = new Blob([data]).stream().pipeThrough(stream);
    return new Uint8Array(await new Response(piped).arrayBuffer());
  }

  function byte_count(size) {
    return size === 1 ? "1 byte" : `${size} bytes`;
  }

  function selected_word() {
    const direction = document.querySelector('input[name="direction"]:checked').value;
    return direction + ($("levels").checked ? "l" : "") + $("set-number").value;
  }

  function show_command() {
    const image = amiga_image();
    const amiga = image ? (PACKED.test(image.name) ? unpacked_name(image.name) : image.name) : "amiga";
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
      if (image && PACKED.test(image.name)) {
        try {
          amiga[0] = { name: unpacked_name(image.name), data: await through(new DecompressionStream("gzip"), amiga[0].data) };
        } catch (error) {
          throw new Error(`cannot unpack '${image.name}': it is not a whole gzip file`);
        }
      }
      const answer = converter.convert({
        toDos: document.querySelector('input[name="direction"]:checked').value === "ad",
        levels: $("levels").checked,
        setNumber: $("set-number").value,
        amigaIsImage: image !== null,
        amiga,
        dos: await contents(picked.dos),
      });
      // The updated image goes back packed, under the name it came with.
      if (image && PACKED.test(image.name)) {
        for (const file of answer.written.filter((file) => file.side === "amiga")) {
          file.data = await through(new CompressionStream("gzip"), file.data);
          file.name = image.name;
        }
      }
      show_outcome(answer);
    } catch (error) {
      show_outcome({ status: 1, report: "", errors: `korvix: ${error.message || error}\n`, written: [] });
    } finally {
      $("busy").textContent = "";
      $("convert").disabled = false;
    }
  }

  watch_zone("amiga");
  watch_zone("dos");
  for (const id of ["levels", "set-number"]) $(id).addEventListener("input", show_command);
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
