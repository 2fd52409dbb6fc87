/* global document, window */
// Draws the three pictures of the welcome canvas into web/public/welcome/: an animated GIF of an
// image dragged onto the desktop collector button, and two WebP stills (one canvas on several
// devices; two people on one shared canvas). Drawn with the 2D canvas of Debian's Chromium:
//   node web/art/welcome-images.mjs
import { mkdir, writeFile } from 'node:fs/promises';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { encodeGif } from './gif.mjs';

const out = resolve(dirname(fileURLToPath(import.meta.url)), '../public/welcome');
const WIDTH = 624;
const HEIGHT = 360;

// Runs in the page: every drawing helper and the three scenes.
function scenes() {
  const C = { green: '#2fac6c', deep: '#23834f', soft: '#e4f4eb', ink: '#20352a', body: '#56665c', edge: '#dfe8e2', paper: '#f4f8f5', white: '#ffffff', sun: '#ffd98a', sky: '#cfe8f5', coral: '#f08a6c', blue: '#526fe8' };
  const W = 624;
  const H = 360;
  const canvas = document.createElement('canvas');
  canvas.width = W;
  canvas.height = H;
  const g = canvas.getContext('2d', { willReadFrequently: true });
  const round = (x, y, w, h, r, fill, stroke, width = 2) => {
    g.beginPath();
    g.roundRect(x, y, w, h, r);
    if (fill) { g.fillStyle = fill; g.fill(); }
    if (stroke) { g.strokeStyle = stroke; g.lineWidth = width; g.stroke(); }
  };
  const picture = (x, y, w, h, tint = C.sky) => {
    g.save();
    g.beginPath();
    g.roundRect(x, y, w, h, 6);
    g.clip();
    g.fillStyle = tint;
    g.fillRect(x, y, w, h);
    g.fillStyle = C.sun;
    g.beginPath();
    g.arc(x + w * 0.7, y + h * 0.35, h * 0.16, 0, Math.PI * 2);
    g.fill();
    g.fillStyle = C.green;
    g.beginPath();
    g.moveTo(x, y + h);
    g.lineTo(x + w * 0.3, y + h * 0.5);
    g.lineTo(x + w * 0.55, y + h * 0.8);
    g.lineTo(x + w * 0.75, y + h * 0.6);
    g.lineTo(x + w, y + h);
    g.fill();
    g.restore();
  };
  const lines = (x, y, w, n, color = C.edge, gap = 12) => {
    g.fillStyle = color;
    for (let i = 0; i < n; i++) round(x, y + i * gap, i === n - 1 ? w * 0.6 : w, 6, 3, color);
  };
  const cursor = (x, y, color = C.ink) => {
    g.save();
    g.translate(x, y);
    g.beginPath();
    g.moveTo(0, 0);
    g.lineTo(0, 22);
    g.lineTo(6, 16);
    g.lineTo(11, 26);
    g.lineTo(15, 24);
    g.lineTo(10, 14);
    g.lineTo(18, 14);
    g.closePath();
    g.fillStyle = color;
    g.fill();
    g.strokeStyle = C.white;
    g.lineWidth = 2;
    g.stroke();
    g.restore();
  };
  const board = (x, y, w, h, scale = 1) => {
    round(x, y, w, h, 10 * scale, C.white, C.edge, 2);
    g.fillStyle = '#e9efeb';
    for (let gx = x + 14 * scale; gx < x + w - 6; gx += 18 * scale) for (let gy = y + 14 * scale; gy < y + h - 6; gy += 18 * scale) g.fillRect(gx, gy, 2, 2);
  };
  const ease = (t) => (t < 0.5 ? 2 * t * t : 1 - (-2 * t + 2) ** 2 / 2);

  function drag(t) {
    g.fillStyle = C.paper;
    g.fillRect(0, 0, W, H);
    // A browser window with pictures on the left.
    round(24, 36, 300, 288, 12, C.white, C.edge);
    round(24, 36, 300, 34, 12, '#eef3f0');
    g.fillRect(24, 58, 300, 12);
    for (const [i, c] of [C.coral, C.sun, C.green].entries()) { g.fillStyle = c; g.beginPath(); g.arc(44 + i * 16, 53, 5, 0, 7); g.fill(); }
    round(96, 45, 200, 16, 8, C.white);
    picture(44, 88, 124, 92, C.sky);
    picture(180, 88, 124, 92, '#f6e2d3');
    lines(44, 196, 260, 3);
    picture(44, 240, 124, 66, '#dfe9f9');
    lines(180, 244, 124, 4);
    // The collector button at the screen edge, and the canvas behind it.
    board(364, 84, 232, 240);
    const kept = t > 0.78;
    round(386, 112, 96, 70, 6, C.soft);
    lines(386, 196, 80, 2);
    if (kept) {
      const s = Math.min(1, (t - 0.78) / 0.12);
      g.save();
      g.globalAlpha = s;
      picture(494, 112 + (1 - s) * 10, 84, 64, C.sky);
      g.restore();
    }
    const pulse = t > 0.62 && t < 0.9 ? Math.sin(((t - 0.62) / 0.28) * Math.PI) : 0;
    g.fillStyle = `rgba(47,172,108,${0.18 * pulse})`;
    g.beginPath(); g.arc(580, 60, 30 + 10 * pulse, 0, 7); g.fill();
    g.fillStyle = C.green;
    g.beginPath(); g.arc(580, 60, 22, 0, 7); g.fill();
    g.strokeStyle = C.white; g.lineWidth = 3;
    g.beginPath(); g.moveTo(580, 50); g.lineTo(580, 70); g.moveTo(570, 60); g.lineTo(590, 60); g.stroke();
    // The dragged picture follows the pointer from the page to the button.
    if (t > 0.08 && t < 0.72) {
      const k = ease(Math.min(1, (t - 0.08) / 0.56));
      const x = 106 + (560 - 106) * k;
      const y = 134 + (48 - 134) * k - Math.sin(k * Math.PI) * 40;
      const size = 1 - 0.45 * k;
      g.save();
      g.globalAlpha = 0.92;
      g.shadowColor = 'rgba(0,0,0,0.18)';
      g.shadowBlur = 12;
      picture(x - 62 * size, y - 46 * size, 124 * size, 92 * size, C.sky);
      g.restore();
      cursor(x + 8, y + 6);
    } else {
      cursor(t <= 0.08 ? 114 : 568, t <= 0.08 ? 140 : 54);
    }
  }

  function devices() {
    g.fillStyle = C.paper;
    g.fillRect(0, 0, W, H);
    const mini = (x, y, w, h) => {
      board(x, y, w, h, w / 260);
      const u = w / 260;
      picture(x + 16 * u, y + 18 * u, 92 * u, 66 * u, C.sky);
      round(x + 120 * u, y + 18 * u, 120 * u, 66 * u, 6 * u, C.soft);
      picture(x + 16 * u, y + 96 * u, 70 * u, 52 * u, '#f6e2d3');
      round(x + 98 * u, y + 100 * u, 142 * u, 8 * u, 4 * u, C.edge);
      round(x + 98 * u, y + 116 * u, 100 * u, 8 * u, 4 * u, C.edge);
    };
    // Laptop.
    round(40, 70, 300, 190, 12, C.ink);
    mini(52, 82, 276, 166);
    round(16, 260, 348, 18, 8, '#b9c7be');
    // Browser window.
    round(380, 48, 216, 160, 10, C.white, C.edge);
    round(380, 48, 216, 26, 10, '#eef3f0');
    g.fillStyle = '#eef3f0'; g.fillRect(380, 64, 216, 10);
    round(420, 55, 150, 12, 6, C.white);
    mini(390, 82, 196, 118);
    // Tablet.
    round(424, 222, 150, 112, 12, C.ink);
    mini(432, 230, 134, 96);
    // Sync arrows between them.
    g.strokeStyle = C.green; g.lineWidth = 4; g.lineCap = 'round';
    g.beginPath(); g.arc(362, 160, 30, Math.PI * 1.15, Math.PI * 1.85); g.stroke();
    g.beginPath(); g.arc(362, 160, 30, Math.PI * 0.15, Math.PI * 0.85); g.stroke();
    g.fillStyle = C.green;
    g.beginPath(); g.moveTo(388, 136); g.lineTo(390, 150); g.lineTo(377, 146); g.fill();
    g.beginPath(); g.moveTo(336, 184); g.lineTo(334, 170); g.lineTo(347, 174); g.fill();
  }

  function together() {
    g.fillStyle = C.paper;
    g.fillRect(0, 0, W, H);
    board(28, 28, 568, 304);
    picture(64, 64, 170, 120, C.sky);
    picture(250, 64, 130, 120, '#f6e2d3');
    round(400, 64, 160, 120, 8, C.soft);
    lines(416, 84, 128, 4, '#bfe3cd', 16);
    round(64, 204, 220, 96, 8, C.white, C.edge);
    lines(80, 222, 186, 4);
    // The shared link.
    round(310, 236, 250, 44, 22, C.white, C.green, 2);
    g.strokeStyle = C.green; g.lineWidth = 3;
    g.beginPath(); g.arc(336, 258, 7, Math.PI * 0.5, Math.PI * 1.5); g.stroke();
    g.beginPath(); g.arc(348, 258, 7, Math.PI * 1.5, Math.PI * 0.5); g.stroke();
    g.beginPath(); g.moveTo(336, 258); g.lineTo(348, 258); g.stroke();
    lines(366, 255, 170, 1, '#9fd3b5');
    // Two people at work on the canvas.
    const person = (x, y, color, label) => {
      cursor(x, y, color);
      round(x + 16, y + 22, label * 8 + 20, 20, 10, color);
      lines(x + 26, y + 29, label * 8, 1, 'rgba(255,255,255,0.85)');
    };
    person(214, 150, C.blue, 5);
    person(470, 168, C.coral, 6);
  }

  return {
    frame(kind, t) {
      if (kind === 'drag') drag(t);
      else if (kind === 'devices') devices();
      else together();
      return canvas;
    },
    rgba() {
      const bytes = g.getImageData(0, 0, W, H).data;
      let text = '';
      for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      return btoa(text);
    },
    webp() {
      return canvas.toDataURL('image/webp', 0.86);
    },
  };
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
});
try {
  const page = await browser.newPage();
  await page.setContent('<!doctype html><title>welcome pictures</title>');
  await page.evaluate(`window.__art = (${scenes.toString()})()`);
  await mkdir(out, { recursive: true });

  const frames = [];
  const count = 28;
  for (let i = 0; i < count; i++) {
    const t = i / (count - 1);
    const data = await page.evaluate((time) => {
      window.__art.frame('drag', time);
      return window.__art.rgba();
    }, t);
    // Hold the first and the last picture a little.
    frames.push({ data: new Uint8Array(Buffer.from(data, 'base64')), delay: i === 0 ? 60 : i === count - 1 ? 160 : 7 });
  }
  await writeFile(resolve(out, 'welcome-drag-desktop.gif'), encodeGif(WIDTH, HEIGHT, frames));

  for (const kind of ['devices', 'together']) {
    const url = await page.evaluate((k) => {
      window.__art.frame(k, 0);
      return window.__art.webp();
    }, kind);
    if (!url.startsWith('data:image/webp;base64,')) throw new Error(`the browser did not encode WebP for ${kind}`);
    await writeFile(resolve(out, `welcome-${kind}.webp`), Buffer.from(url.split(',')[1], 'base64'));
  }
  console.log(`welcome pictures written to ${out}`);
} finally {
  await browser.close();
}
