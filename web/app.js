// The page around the converter: it gathers the picked files, hands them to
// the worker that runs the module compiled from the command line's own code,
// and offers what it wrote: one file at a time, as one zip, or written
// straight into a folder. A classic script, not a module: browsers refuse
// module scripts on pages opened from file://.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);

  // What a drop zone holds: the files last picked or dropped on it.
  // saves: the files of an install archive's save folder, picked apart.
  const picked = { amiga: [], dos: [], saves: [] };
  // Where the browser offers the File System Access API: the handle of the
  // one image picked for a side, through which the changed blocks can be
  // written back into it. An image picked with its overlay is never written:
  // the updated overlay is offered for download.
  const handles = { amiga: null, dos: null };
  let offered = [];  // object URLs of the last downloads, released on the next run

  // An image is told by its content, as the command line tells it; a file
  // named as an image that holds none is handed over as one all the same,
  // so that the command line's refusal of it is what the page shows.
  const IMAGE = /\.(adf|adz|hdf|adf\.gz)$/i;
  // An install archive stands on the Amiga side as an image does, so that
  // the module answers for it as the command line does; the files picked
  // with it, and those of the save folder picked apart, are its save
  // folder's, which the command line is given with --overlay.
  const ARCHIVE = /\.(lha|lzh|zip)$/i;
  const SAVE_FOLDER = "saves";
  // What each picked Amiga file holds: a kind, "archive" for an install
  // archive, "" for none; null until known.
  let amiga_kinds = null;
  const FLOPPY_KINDS = ["floppy", "packed_floppy", "extended_floppy"];
  // The DOS side is a disk image when one file is picked for it that holds
  // a disk ("dos", or "amiga" for the command line to refuse by its kind) or
  // is named as a DOS image; null until known.
  const DOS_IMAGE = /\.(img|ima|hdd|vhd)$/i;
  let dos_kind = null;

  // The names the command line looks for beside an image to find its
  // overlay: NAME.sdf, NAME_save.adf and NAME.save_adf, NAME being the
  // image's name without its last extension, or without its last two.
  function overlay_names(image_name) {
    const stem = (name) => {
      const dot = name.lastIndexOf(".");
      return dot > 0 ? name.slice(0, dot) : name;
    };
    const names = [stem(image_name)];
    if (stem(names[0]) !== names[0]) names.push(stem(names[0]));
    return names.flatMap((name) => [`${name}.sdf`, `${name}_save.adf`, `${name}.save_adf`]);
  }

  function found_beside(image, overlay) {
    return overlay_names(image.name).includes(overlay.name);
  }

  // The one install archive among the picked Amiga files, by its content
  // once known, else by its name; -1 for none or several.
  function archive_index() {
    const files = picked.amiga;
    const found = files.map((file, i) => (amiga_kinds ? amiga_kinds[i] === "archive" : ARCHIVE.test(file.name)) ? i : -1)
      .filter((i) => i >= 0);
    return found.length === 1 ? found[0] : -1;
  }

  // The Amiga side as an image: {image, kind, overlay, saves}, or null when
  // it is a folder's files. Two files are an image and its overlay when one
  // is a floppy and the other an extended ADF; when both are, the one named
  // as the other's overlay is the overlay. An install archive comes with its
  // save folder's files.
  function amiga_layout() {
    const files = picked.amiga;
    const archive = archive_index();
    if (archive >= 0 && (files.length > 1 || picked.saves.length)) {
      const saves = [...files.filter((_, i) => i !== archive), ...picked.saves];
      return { image: files[archive], kind: "archive", overlay: null, saves };
    }
    if (files.length === 1) {
      const kind = amiga_kinds ? amiga_kinds[0] : null;
      return kind || IMAGE.test(files[0].name) || ARCHIVE.test(files[0].name) ? { image: files[0], kind, overlay: null, saves: [] } : null;
    }
    if (files.length !== 2 || !amiga_kinds) return null;
    const pairs = [0, 1].filter((i) => FLOPPY_KINDS.includes(amiga_kinds[i]) && amiga_kinds[1 - i] === "extended_floppy")
      .map((i) => ({ image: files[i], kind: amiga_kinds[i], overlay: files[1 - i], saves: [] }));
    if (pairs.length === 1) return pairs[0];
    const named = pairs.filter((pair) => found_beside(pair.image, pair.overlay));
    return named.length === 1 ? named[0] : null;
  }

  function amiga_image() {
    const layout = amiga_layout();
    return layout ? layout.image : null;
  }

  function dos_image() {
    const files = picked.dos;
    return files.length === 1 && (dos_kind || DOS_IMAGE.test(files[0].name)) ? files[0] : null;
  }

  function byte_count(size) {
    return size === 1 ? "1 byte" : `${size} bytes`;
  }

  // The worker, started from the source text of the function the build made
  // of its code: a page opened from file:// may not start one from a file.
  // Each message carries an id; the answer to it comes back with the same id.
  const worker = {
    current: null,
    waiting: new Map(),
    next_id: 1,
    ready: null,

    start() {
      const source = `(${korvix_worker_main.toString()})();`;
      const url = URL.createObjectURL(new Blob([source], { type: "text/javascript" }));
      const started = new Worker(url);
      URL.revokeObjectURL(url);
      this.current = started;
      this.ready = new Promise((done, failed) => {
        started.onmessage = (event) => {
          const message = event.data;
          if ("ready" in message) {
            if (message.ready) done(); else failed(new Error(message.error));
            return;
          }
          const asked = this.waiting.get(message.id);
          if (!asked) return;
          if ("progress" in message) {
            asked.progress?.(message.progress);
            return;
          }
          this.waiting.delete(message.id);
          if ("error" in message) asked.failed(new Error(message.error)); else asked.done(message);
        };
        started.onerror = (event) => failed(new Error(event.message));
      });
      return this.ready;
    },

    async ask(message, progress) {
      await this.ready;
      const id = this.next_id++;
      return new Promise((done, failed) => {
        this.waiting.set(id, { done, failed, progress });
        this.current.postMessage({ id, ...message });
      });
    },

    // A run cannot be stopped halfway through the module's call: the worker
    // goes, with everything it held, and a fresh one takes its place.
    restart() {
      this.current.terminate();
      for (const asked of this.waiting.values()) asked.failed(new Error("cancelled"));
      this.waiting.clear();
      return this.start();
    },
  };

  // Asks the module whether the one file picked for the DOS side is an image.
  async function recognise_dos() {
    dos_kind = null;
    const files = picked.dos;
    if (files.length !== 1) return;
    try {
      const { kind } = await worker.ask({ type: "dos_kind", file: files[0] });
      if (picked.dos === files) dos_kind = kind;
    } catch {
      // The name alone decides then.
    }
  }

  // Asks the module whether the picked Amiga files are images or archives.
  async function recognise_amiga() {
    amiga_kinds = null;
    const files = picked.amiga;
    if (files.length < 1) return;
    try {
      const kinds = [];
      for (const file of files) kinds.push((await worker.ask({ type: "kind", file })).kind);
      if (picked.amiga === files) amiga_kinds = kinds;
    } catch {
      // The name alone decides then.
    }
  }

  function selected_word() {
    const direction = document.querySelector('input[name="direction"]:checked').value;
    return direction + ($("levels").checked ? "l" : "") + $("set-number").value;
  }

  // The folder inside the image, as it follows the image's name.
  function image_folder() {
    return amiga_image() ? $("image-folder").value.trim() : "";
  }

  function dos_folder() {
    return dos_image() ? $("dos-image-folder").value.trim() : "";
  }

  function show_command() {
    const layout = amiga_layout();
    const image = layout ? layout.image : null;
    const amiga = image ? image.name + (image_folder() ? `/${image_folder()}` : "") : "amiga";
    const overlay = layout && layout.overlay && !found_beside(image, layout.overlay) ? ` --overlay ${layout.overlay.name}`
      : layout && layout.saves.length ? ` --overlay ${SAVE_FOLDER}` : "";
    const dos_disk = dos_image();
    const dos = dos_disk ? dos_disk.name + (dos_folder() ? `/${dos_folder()}` : "") : "dos";
    $("command").textContent = `korvix ${selected_word()} ${amiga} ${dos}${overlay}`;
    $("image-folder-field").hidden = !image;
    $("save-folder-field").hidden = archive_index() < 0;
    $("dos-image-folder-field").hidden = !dos_disk;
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
  // the command line would read. They are listed in the order of their names.
  const recognised = { amiga: Promise.resolve(), dos: Promise.resolve() };
  function take(side, files, from_folder, handle = null) {
    const own = Array.from(files)
      .filter((file) => !from_folder || file.webkitRelativePath.split("/").length === 2)
      .sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    if (side === "saves") {
      picked.saves = own;
      show_picked("saves");
      return;
    }
    handles[side] = handle;
    picked[side] = own;
    // A save folder goes with the archive it was picked for.
    if (side === "amiga" && picked.saves.length) {
      picked.saves = [];
      show_picked("saves");
    }
    recognised[side] = (side === "amiga" ? recognise_amiga() : recognise_dos()).then(() => show_command());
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

  function watch_pickers(side) {
    $(`${side}-files`).addEventListener("change", (event) => take(side, event.target.files, false));
    $(`${side}-folder`).addEventListener("change", (event) => take(side, event.target.files, true));
  }

  function watch_zone(side) {
    watch_pickers(side);
    const zone = $(`${side}-zone`);
    zone.addEventListener("dragover", (event) => {
      event.preventDefault();
      zone.classList.add("over");
    });
    zone.addEventListener("dragleave", () => zone.classList.remove("over"));
    zone.addEventListener("drop", async (event) => {
      event.preventDefault();
      zone.classList.remove("over");
      // The handles must be asked for before the event ends.
      const items = Array.from(event.dataTransfer.items);
      const handles = items.length === 1 && items[0].getAsFileSystemHandle ? items[0].getAsFileSystemHandle() : null;
      const files = await dropped_files(event.dataTransfer);
      const handle = handles ? await handles.catch(() => null) : null;
      take(side, files, false, handle && handle.kind === "file" ? handle : null);
    });
  }

  // An image picked through the File System Access API can be updated in place.
  async function pick_image(side) {
    let handle;
    try {
      [handle] = await window.showOpenFilePicker({ id: `korvix-${side}-image` });
    } catch (error) {
      if (error.name === "AbortError") return;
      throw error;
    }
    take(side, [await handle.getFile()], false, handle);
  }

  // Only the blocks the run changed are written into the picked image, and
  // only when it is still as the run read it.
  async function write_back(file, picked_file, handle) {
    const said = $("written-back");
    try {
      const now = await handle.getFile();
      if (now.size !== picked_file.size || now.lastModified !== picked_file.lastModified) {
        said.textContent = `korvix: '${file.name}' changed while korvix was reading it; nothing was written, run korvix again`;
        return;
      }
      if (await handle.requestPermission({ mode: "readwrite" }) !== "granted") {
        said.textContent = `Not allowed to write into ${file.name}: download it instead.`;
        return;
      }
      said.textContent = "Writing…";
      const stream = await handle.createWritable({ keepExistingData: true });
      for (const block of file.changedBlocks) await stream.write({ type: "write", position: block.number * 512, data: block.data });
      await stream.close();
      const count = file.changedBlocks.length;
      said.textContent = `Wrote ${count === 1 ? "1 changed block" : `${count} changed blocks`} into ${file.name}.`;
    } catch (error) {
      said.textContent = `Could not write into ${file.name}: ${error.message || error}`;
    }
  }

  function link_to(blob, name, text) {
    const url = URL.createObjectURL(blob);
    offered.push(url);
    const link = document.createElement("a");
    link.href = url;
    link.download = name;
    link.textContent = text;
    return link;
  }

  function offer(file) {
    const item = document.createElement("li");
    item.append(link_to(file.blob, file.name, file.name), ` (${byte_count(file.size)})`);
    return item;
  }

  function listed(file) {
    const item = document.createElement("li");
    item.textContent = `${file.name} (${byte_count(file.size)})`;
    return item;
  }

  const SIDE_TITLES = [["amiga", "For the Amiga side"], ["dos", "For the DOS side"]];

  // Writes every file into a folder the user picks, replacing the old ones:
  // into it when one side was written, else into its amiga and dos folders,
  // as the zip holds them.
  async function save_into_folder(written) {
    let folder;
    try {
      folder = await window.showDirectoryPicker({ id: "korvix", mode: "readwrite" });
    } catch (error) {
      if (error.name === "AbortError") return;
      throw error;
    }
    const sides = new Set(written.map((file) => file.side));
    $("saved").textContent = "Saving…";
    try {
      for (const file of written) {
        const into = sides.size > 1 ? await folder.getDirectoryHandle(file.side, { create: true }) : folder;
        const handle = await into.getFileHandle(file.name, { create: true });
        const stream = await handle.createWritable();
        await stream.write(file.blob);
        await stream.close();
      }
      $("saved").textContent = `Saved ${written.length} files into the folder ${folder.name}.`;
    } catch (error) {
      $("saved").textContent = `Could not save into the folder ${folder.name}: ${error.message || error}`;
    }
  }

  // One or two files are offered one by one; more, as one zip or straight
  // into a folder, with each file named.
  function show_downloads(answer) {
    const { written } = answer;
    const place = $("downloads");
    place.replaceChildren();
    const whole = Boolean(answer.zip);
    if (whole) {
      const sides = [...new Set(written.map((file) => file.side))];
      const actions = document.createElement("p");
      actions.className = "take-all";
      const zip = link_to(answer.zip, `${sides.length > 1 ? "korvix" : sides[0]}.zip`, "Download all (.zip)");
      zip.id = "download-all";
      zip.className = "action";
      actions.append(zip);
      if (typeof window.showDirectoryPicker === "function") {
        const save = document.createElement("button");
        save.type = "button";
        save.id = "save-into-folder";
        save.textContent = "Save into a folder…";
        save.addEventListener("click", () => save_into_folder(written));
        actions.append(" ", save);
      }
      const saved = document.createElement("span");
      saved.id = "saved";
      saved.setAttribute("role", "status");
      actions.append(" ", saved);
      place.append(actions);
    }
    const image = written.find((file) => file.changedBlocks);
    const handle = image && answer.handles ? answer.handles[image.side] : null;
    if (handle) {
      const actions = document.createElement("p");
      actions.className = "take-all";
      const write = document.createElement("button");
      write.type = "button";
      write.id = "write-back";
      write.textContent = `Write the changes into ${image.name}`;
      write.addEventListener("click", () => write_back(image, answer.picked_images[image.side], handle));
      const said = document.createElement("span");
      said.id = "written-back";
      said.setAttribute("role", "status");
      actions.append(write, " ", said);
      place.append(actions);
    }
    for (const [side, title] of SIDE_TITLES) {
      const files = written.filter((file) => file.side === side);
      if (files.length === 0) continue;
      const heading = document.createElement("h3");
      heading.textContent = title;
      const list = document.createElement("ul");
      list.className = "files";
      list.dataset.side = side;
      list.append(...files.map(whole ? listed : offer));
      place.append(heading, list);
    }
  }

  const USAGE_HINT = "Choose the direction above, tick \u201cLevels too\u201d for the level set, and give the DOS " +
    "level-set number as two characters (such as 07), or leave it empty for PLAYER.LST.";

  function show_outcome(answer, image_written) {
    const outcome = $("outcome");
    const several = Boolean(answer.zip);
    $("status").textContent = answer.status === 0
      ? (several
        ? "Done: download all the files as one zip, or save them into their folder, replacing the old ones."
        : "Done: save each file below into its folder, replacing the old one.")
      : `Failed (exit status ${answer.status}): ${answer.written.length ? "only the files below were written" : "nothing was written"}.`;
    outcome.dataset.status = String(answer.status);
    $("errors").textContent = answer.errors;
    $("errors").hidden = answer.errors === "";
    // The command line's usage names options the page does not have.
    const report = answer.status === 2 ? "" : answer.report;
    $("report").textContent = report;
    $("report").hidden = report === "";
    $("usage").textContent = answer.status === 2 ? USAGE_HINT : "";
    $("usage").hidden = answer.status !== 2;
    $("emulator-advice").hidden = !image_written;
    show_downloads(answer);
    draw_players($("players"), answer.picture);  // picture.js: the players beside the report
    outcome.hidden = false;
    outcome.focus();
  }

  // A result goes with the links it offers: a new run releases them, so the
  // old result leaves the screen as the run starts, and a cancelled run
  // leaves nothing behind that no longer works.
  function clear_outcome() {
    for (const url of offered) URL.revokeObjectURL(url);
    offered = [];
    const outcome = $("outcome");
    outcome.hidden = true;
    delete outcome.dataset.status;
    $("downloads").replaceChildren();
  }

  function set_busy(text) {
    $("busy").textContent = text;
  }

  async function convert(event) {
    event.preventDefault();
    $("convert").disabled = true;
    $("cancel").hidden = false;
    set_busy("Starting…");
    try {
      clear_outcome();
      await Promise.all([recognised.amiga, recognised.dos]);
      const layout = amiga_layout();
      const image = layout ? layout.image : null;
      const dos_disk = dos_image();
      const request = {
        toDos: document.querySelector('input[name="direction"]:checked').value === "ad",
        levels: $("levels").checked,
        setNumber: $("set-number").value,
        amigaIsImage: image !== null,
        amigaKind: image ? layout.kind : null,
        withOverlay: Boolean(layout && layout.overlay),
        imageFolder: image_folder(),
        dosIsImage: dos_disk !== null,
        dosFolder: dos_folder(),
        // The image first, its overlay after it.
        amiga: layout && layout.overlay ? [image, layout.overlay] : image ? [image] : picked.amiga,
        dos: picked.dos,
        saves: layout ? layout.saves : [],
      };
      const { answer } = await worker.ask({ type: "convert", request }, (step) => set_busy(`Working: ${step}…`));
      // Memory the module could not get leaves it unusable: a fresh one serves the next run.
      if (answer.broken) worker.restart();
      document.body.dataset.heap = String(answer.heap || 0);
      // Each picked image goes with the handle it was picked through, if any.
      answer.handles = { amiga: image ? handles.amiga : null, dos: dos_disk ? handles.dos : null };
      // An archive is never written: its save folder's files come back as the folder's.
      answer.picked_images = { amiga: image && layout.kind !== "archive" ? image : null, dos: dos_disk };
      show_outcome(answer, answer.written.some((file) => answer.picked_images[file.side] !== null));
    } catch (error) {
      if (error.message !== "cancelled") {
        // A job that failed, as the command line's exit status 1 says.
        show_outcome({ status: 1, report: "", errors: `korvix: ${error.message || error}\n`, written: [] }, false);
      }
    } finally {
      $("cancel").hidden = true;
      $("convert").disabled = false;
    }
  }

  function cancel() {
    worker.restart();
    clear_outcome();
    set_busy("Cancelled: nothing was written.");
  }

  watch_zone("amiga");
  watch_zone("dos");
  watch_pickers("saves");
  for (const id of ["levels", "set-number", "image-folder", "dos-image-folder"]) $(id).addEventListener("input", show_command);
  for (const radio of document.querySelectorAll('input[name="direction"]')) radio.addEventListener("change", show_command);
  $("job").addEventListener("submit", async (event) => {
    await convert(event);
    if ($("busy").textContent.startsWith("Working") || $("busy").textContent === "Starting…") set_busy("");
  });
  $("cancel").addEventListener("click", cancel);
  if (typeof window.showOpenFilePicker === "function") {
    for (const side of ["amiga", "dos"]) {
      $(`${side}-image-pick`).hidden = false;
      $(`${side}-image-pick`).addEventListener("click", () => pick_image(side));
    }
  }
  show_command();

  new Promise((done) => done(worker.start())).then(() => {
    $("convert").disabled = false;
    document.body.dataset.ready = "true";
  }, (error) => {
    set_busy(`The converter could not start: ${error.message || error}`);
  });
})();
