// The players of a save drawn beside the report: one row a player with the
// name, the level reached, the time and a strip of the levels, each solved,
// skipped or open. It draws the plain data the converter hands over and reads
// no file itself. A classic script: draw_players is a global of the page.
"use strict";

const PICTURE_MARKS = ["solved", "skipped", "other", "open"];
const PICTURE_WORDS = { solved: "solved", skipped: "skipped", other: "in an unknown state", open: "open" };

function picture_number(value, digits) {
  return String(value).padStart(digits, "0");
}

// The runs of levels with one mark, as [first, last] pairs, counting from 1.
function picture_runs(levels, mark) {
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
function picture_summary(levels) {
  for (const mark of PICTURE_MARKS) {
    if (levels.every((each) => each === mark)) return `all ${levels.length} levels ${PICTURE_WORDS[mark]}`;
  }
  const parts = [];
  for (const mark of PICTURE_MARKS) {
    const runs = picture_runs(levels, mark).map(([first, last]) => {
      if (first === last) return String(first);
      return last === levels.length ? `from ${first}` : `${first}–${last}`;
    });
    if (runs.length) parts.push(`${PICTURE_WORDS[mark]} ${runs.join(", ")}`);
  }
  return parts.join("; ");
}

function picture_level(player) {
  if (player.finished) return "finished";
  if (player.level > player.levels.length) return `past level ${player.levels.length}`;
  return `at level ${player.level}`;
}

function picture_element(tag, className, text) {
  const element = document.createElement(tag);
  if (className) element.className = className;
  if (text !== undefined) element.textContent = text;
  return element;
}

function picture_strip(player) {
  const strip = picture_element("div", "strip");
  strip.setAttribute("role", "img");
  strip.setAttribute("aria-label", `Levels of ${player.name || `player ${player.number}`}: ${picture_summary(player.levels)}`);
  strip.append(...player.levels.map((mark, i) => {
    const level = picture_element("span", "level");
    level.dataset.mark = mark;
    level.title = `Level ${i + 1}: ${PICTURE_WORDS[mark]}`;
    return level;
  }));
  return strip;
}

function picture_row(player) {
  const row = picture_element("li", "player");
  row.dataset.number = String(player.number);
  const head = picture_element("div", "player-head");
  const time = `${picture_number(player.hours, 3)}:${picture_number(player.minutes, 2)}:${picture_number(player.seconds, 2)}`;
  head.append(picture_element("span", "player-name", player.name || `(player ${player.number}, no name)`),
              picture_element("span", "player-level", picture_level(player)),
              picture_element("span", "player-time", time));
  row.append(head, picture_strip(player));
  return row;
}

function picture_legend() {
  const legend = picture_element("p", "legend");
  legend.setAttribute("aria-hidden", "true");  // each strip says it in words
  for (const mark of ["solved", "skipped", "open"]) {
    const swatch = picture_element("span", "level");
    swatch.dataset.mark = mark;
    legend.append(picture_element("span", "key"));
    legend.lastChild.append(swatch, ` ${mark}`);
  }
  return legend;
}

// picture: {file, players: [{number, name, level, finished, hours, minutes,
// seconds, levels: ["solved" | "skipped" | "open" | "other", ...]}]}, or
// nothing, which clears the container.
function draw_players(container, picture) {
  container.replaceChildren();
  container.hidden = !picture;
  if (!picture) return;
  const title = picture_element("h3", null, picture.players.length
    ? `Players in ${picture.file}, as the conversion carries them over`
    : `No players in ${picture.file}`);
  if (!picture.players.length) {
    container.append(title);
    return;
  }
  const rows = picture_element("ol", "player-rows");
  rows.append(...picture.players.map(picture_row));
  container.append(title, picture_legend(), rows);
}
