'use strict';
// What the benchmark measures of a picture against the reference, and the side-by-side picture.
//
// Blank: a pixel whose colour is within TOLERANCE (sum of the three channel differences) of the
// page background, white. A non-blank row of the reference is lost when the same row (the same y)
// of the other picture is blank or beyond its height. A pixel differs when its colour is more than
// TOLERANCE from the reference's at the same place; the other picture is cut or padded to the
// reference's size, and every reference pixel it does not cover differs.

const {PNG} = require('pngjs');

const TOLERANCE = 32;

function decode(bytes) {
  const png = PNG.sync.read(bytes);
  return {width: png.width, height: png.height, data: png.data};
}

// Colour distance of RGBA pixels a[i] and b[j], alpha composed over white.
function distance(a, i, b, j) {
  let d = 0;
  for (let c = 0; c < 3; c++) {
    const va = 255 - ((255 - a[i + c]) * a[i + 3]) / 255;
    const vb = 255 - ((255 - b[j + c]) * b[j + 3]) / 255;
    d += Math.abs(va - vb);
  }
  return d;
}

// One flag a row: does row y hold anything but background?
function nonBlankRows(img) {
  const rows = new Uint8Array(img.height);
  const {data, width} = img;
  for (let y = 0; y < img.height; y++) {
    const start = y * width * 4;
    for (let x = 0; x < width; x++) {
      const i = start + x * 4;
      // Over white, distance from white is sum of (255 - channel) * alpha / 255.
      const d = ((765 - data[i] - data[i + 1] - data[i + 2]) * data[i + 3]) / 255;
      if (d > TOLERANCE) {
        rows[y] = 1;
        break;
      }
    }
  }
  return rows;
}

// The measures of `pic` against `ref` ({width, height, data}), rows counted below `limit` (the
// height a capture may reach) apart from all rows.
function measure(ref, refRows, pic, limit) {
  const picRows = nonBlankRows(pic);
  let nonBlank = 0;
  let lost = 0;
  let nonBlankWithin = 0;
  let lostWithin = 0;
  const lostAt = new Uint8Array(ref.height);
  for (let y = 0; y < ref.height; y++) {
    if (!refRows[y]) continue;
    const gone = y >= pic.height || !picRows[y];
    nonBlank++;
    if (gone) {
      lost++;
      lostAt[y] = 1;
    }
    if (y < limit) {
      nonBlankWithin++;
      if (gone) lostWithin++;
    }
  }
  // Differing pixels over the whole reference, and over its rows above `limit` alone.
  let differing = 0;
  let differingWithin = 0;
  const within = Math.min(ref.height, limit);
  for (let y = 0; y < ref.height; y++) {
    let row = 0;
    if (y >= pic.height) {
      row = ref.width;
    } else {
      const w = Math.min(ref.width, pic.width);
      row = ref.width - w;
      const ri = y * ref.width * 4;
      const pi = y * pic.width * 4;
      for (let x = 0; x < w; x++) {
        if (distance(ref.data, ri + x * 4, pic.data, pi + x * 4) > TOLERANCE) row++;
      }
    }
    differing += row;
    if (y < limit) differingWithin += row;
  }
  return {
    lostRows: lost,
    lostShare: nonBlank ? lost / nonBlank : 0,
    lostWithinLimit: lostWithin,
    lostShareWithinLimit: nonBlankWithin ? lostWithin / nonBlankWithin : 0,
    differingShare: ref.width * ref.height ? differing / (ref.width * ref.height) : 0,
    differingShareWithinLimit: ref.width * within ? differingWithin / (ref.width * within) : 0,
    lostAt,
  };
}

// The reference and the service's two pictures side by side, each `step` times smaller (box
// average), on grey, with a gutter left of each service picture: red where the row is lost, green
// where the reference's non-blank row is there, grey where the reference's row is blank.
function sideBySide(ref, refRows, pictures, step) {
  const GAP = 10;
  const GUTTER = 8;
  const scaled = (n) => Math.ceil(n / step);
  const columns = [ref, ...pictures.map((p) => p.img)];
  const width = columns.reduce((w, c) => w + scaled(c.width), 0) + pictures.length * (GAP + GUTTER) + GAP * 2;
  const height = Math.max(...columns.map((c) => scaled(c.height))) + GAP * 2;
  const out = new PNG({width, height});
  out.data.fill(0x80);
  const put = (x, y, r, g, b) => {
    const o = (y * width + x) * 4;
    out.data[o] = r; out.data[o + 1] = g; out.data[o + 2] = b; out.data[o + 3] = 255;
  };
  const draw = (img, left) => {
    for (let y = 0; y < scaled(img.height); y++) {
      for (let x = 0; x < scaled(img.width); x++) {
        let r = 0, g = 0, b = 0, n = 0;
        for (let dy = 0; dy < step && y * step + dy < img.height; dy++) {
          for (let dx = 0; dx < step && x * step + dx < img.width; dx++) {
            const i = ((y * step + dy) * img.width + x * step + dx) * 4;
            const a = img.data[i + 3] / 255;
            r += 255 - (255 - img.data[i]) * a;
            g += 255 - (255 - img.data[i + 1]) * a;
            b += 255 - (255 - img.data[i + 2]) * a;
            n++;
          }
        }
        put(left + x, GAP + y, r / n, g / n, b / n);
      }
    }
  };
  let left = GAP;
  draw(ref, left);
  left += scaled(ref.width) + GAP;
  for (const p of pictures) {
    for (let y = 0; y < scaled(ref.height); y++) {
      let seen = false, lost = false;
      for (let dy = 0; dy < step && y * step + dy < ref.height; dy++) {
        seen = seen || refRows[y * step + dy] === 1;
        lost = lost || p.lostAt[y * step + dy] === 1;
      }
      const [r, g, b] = lost ? [220, 30, 30] : seen ? [40, 170, 60] : [170, 170, 170];
      for (let x = 0; x < GUTTER - 2; x++) put(left + x, GAP + y, r, g, b);
    }
    left += GUTTER;
    draw(p.img, left);
    left += scaled(p.img.width) + GAP;
  }
  return PNG.sync.write(out);
}

module.exports = {TOLERANCE, decode, nonBlankRows, measure, sideBySide};
