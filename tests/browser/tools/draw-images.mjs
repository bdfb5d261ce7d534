// Draws the console's three images into static/ with the browser's canvas (no artwork comes
// from outside): the logo, the 64-pixel favicon and the 180-pixel home-screen icon. Run it by
// hand after changing the drawing, with the same environment as the browser tests:
//
//   KESTRANE_BROWSER_MODULES=<build>/tests/browser/npm node tests/browser/tools/draw-images.mjs
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { launch } from '../support/index.mjs';

const staticDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../static');

// Runs in the page: the mark on a rounded square `size` pixels wide, as a data URL.
function draw({ size, type, quality, corner }) {
  const c = document.createElement('canvas');
  c.width = c.height = size;
  const g = c.getContext('2d');
  const u = (v) => v * size;
  // Ground: a deep teal square, its corners rounded (square for the home-screen icon, which
  // the phone rounds itself).
  const ground = g.createLinearGradient(0, 0, 0, size);
  ground.addColorStop(0, '#1b7a94');
  ground.addColorStop(1, '#0d4658');
  g.fillStyle = ground;
  g.beginPath();
  g.roundRect(0, 0, size, size, u(corner));
  g.fill();
  // A kestrel's swept wing above the line, in white.
  g.fillStyle = '#ffffff';
  g.beginPath();
  g.moveTo(u(0.15), u(0.47));
  g.quadraticCurveTo(u(0.42), u(0.13), u(0.86), u(0.2));
  g.quadraticCurveTo(u(0.66), u(0.27), u(0.58), u(0.36));
  g.quadraticCurveTo(u(0.42), u(0.33), u(0.15), u(0.47));
  g.fill();
  // The pulse it watches, in amber.
  g.strokeStyle = '#f4a62a';
  g.lineWidth = u(0.075);
  g.lineJoin = 'round';
  g.lineCap = 'round';
  g.beginPath();
  g.moveTo(u(0.14), u(0.66));
  g.lineTo(u(0.36), u(0.66));
  g.lineTo(u(0.45), u(0.48));
  g.lineTo(u(0.56), u(0.84));
  g.lineTo(u(0.64), u(0.62));
  g.lineTo(u(0.86), u(0.62));
  g.stroke();
  return c.toDataURL(type, quality);
}

const images = [
  { file: 'logo.webp', size: 128, type: 'image/webp', quality: 0.9, corner: 0.22 },
  { file: 'favicon-64.png', size: 64, type: 'image/png', corner: 0.22 },
  { file: 'apple-touch-icon.png', size: 180, type: 'image/png', corner: 0 },
];

const browser = await launch();
try {
  const page = await browser.newPage();
  for (const { file, ...how } of images) {
    const url = await page.evaluate(draw, how);
    const [head, data] = url.split(',');
    if (head !== `data:${how.type};base64`) throw new Error(`the canvas gave ${head}, not ${how.type}`);
    const bytes = Buffer.from(data, 'base64');
    await writeFile(path.join(staticDir, file), bytes);
    console.log(`${file}: ${how.size}×${how.size}, ${bytes.length} bytes`);
  }
} finally {
  await browser.close();
}
