// The players of a save drawn beside the report: one row a player with the
// name, the level reached, the time and a strip of the levels, each solved,
// skipped or open. It draws the plain data the converter hands over and reads
// no file itself. A classic script: it adds draw_players to the page's globals.
"use strict";

(() => {
  const MARKS = ["solved", "skipped", "other", "open"];
  const WORDS = { solved: "solved", skipped: "skipped", other: "in an unknown state", open: "open" };

  function padded(value, digits) {
    return String(value).padStart(digits, "0");
  }

  // The runs of levels with one mark, as [first, last] pairs, counting from 1.
  function runs_of(levels, mark) {
    const runs = [];
    levels.forEach((each, i) => {
      if (each !== mark) return;
      const last = runs[runs.length - 1];
      if (last && last[1] === i) last[1] = i + 1;
      else runs.push([i + 1, i + 1]);
    });
    return runs;
  }

  // The strip in words: "solved 1–7, 9–37; skipped 8; open from 38".
  function summary(levels) {
    for (const mark of MARKS) {
      if (levels.every((each) => each === mark)) return `all ${levels.length} levels ${WORDS[mark]}`;
    }
    const parts = [];
    for (const mark of MARKS) {
      const runs = runs_of(levels, mark).map(([first, last]) => {
        if (first === last) return String(first);
        return last === levels.length ? `from ${first}` : `${first}–${last}`;
      });
      if (runs.length) parts.push(`${WORDS[mark]} ${runs.join(", ")}`);
    }
    return parts.join("; ");
  }

  function level_text(player) {
    if (player.finished) return "finished";
    if (player.level > player.levels.length) return `past level ${player.levels.length}`;
    return `at level ${player.level}`;
  }

  function element(tag, className, text) {
    const made = document.createElement(tag);
    if (className) made.className = className;
    if (text !== undefined) made.textContent = text;
    return made;
  }

  function strip_of(player) {
    const strip = element("div", "strip");
    strip.setAttribute("role", "img");
    strip.setAttribute("aria-label", `Levels of ${player.name || `player ${player.number}`}: ${summary(player.levels)}`);
    strip.append(...player.levels.map((mark, i) => {
      const level = element("span", "level");
      level.dataset.mark = mark;
      level.title = `Level ${i + 1}: ${WORDS[mark]}`;
      return level;
    }));
    return strip;
  }

  function row_of(player) {
    const row = element("li", "player");
    row.dataset.number = String(player.number);
    const head = element("div", "player-head");
    const time = `${padded(player.hours, 3)}:${padded(player.minutes, 2)}:${padded(player.seconds, 2)}`;
    head.append(element("span", "player-name", player.name || `(player ${player.number}, no name)`),
                element("span", "player-level", level_text(player)),
                element("span", "player-time", time));
    row.append(head, strip_of(player));
    return row;
  }

  function legend() {
    const keys = element("p", "legend");
    keys.setAttribute("aria-hidden", "true");  // each strip says it in words
    for (const mark of ["solved", "skipped", "open"]) {
      const swatch = element("span", "level");
      swatch.dataset.mark = mark;
      const key = element("span", "key");
      key.append(swatch, ` ${mark}`);
      keys.append(key);
    }
    return keys;
  }

  // picture: {file, players: [{number, name, level, finished, hours, minutes,
  // seconds, levels: ["solved" | "skipped" | "open" | "other", ...]}]}, or
  // nothing, which clears the container.
  function draw_players(container, picture) {
    container.replaceChildren();
    container.hidden = !picture;
    if (!picture) return;
    const title = element("h3", null, picture.players.length
      ? `Players in ${picture.file}, as the conversion carries them over`
      : `No players in ${picture.file}`);
    if (!picture.players.length) {
      container.append(title);
      return;
    }
    const rows = element("ol", "player-rows");
    rows.append(...picture.players.map(row_of));
    container.append(title, legend(), rows);
  }

  window.draw_players = draw_players;
})();
