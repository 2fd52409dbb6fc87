// Media made in the page for the board test page: pictures, a short video and a short sound,
// as object URLs, so the page needs no files.

export async function pictureUrl(hue: number, label: string, width = 480, height = 360): Promise<string> {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const g = canvas.getContext('2d')!;
  const gradient = g.createLinearGradient(0, 0, width, height);
  gradient.addColorStop(0, `hsl(${hue}, 60%, 70%)`);
  gradient.addColorStop(1, `hsl(${(hue + 60) % 360}, 55%, 45%)`);
  g.fillStyle = gradient;
  g.fillRect(0, 0, width, height);
  g.fillStyle = 'rgba(255,255,255,0.85)';
  g.beginPath();
  g.moveTo(0, height);
  g.lineTo(width * 0.35, height * 0.35);
  g.lineTo(width * 0.6, height * 0.7);
  g.lineTo(width * 0.8, height * 0.45);
  g.lineTo(width, height);
  g.fill();
  g.fillStyle = '#1d2b24';
  g.font = `${Math.round(height / 8)}px sans-serif`;
  g.fillText(label, 16, height / 6);
  const blob = await new Promise<Blob>((resolve) => canvas.toBlob((b) => resolve(b!), 'image/png'));
  return URL.createObjectURL(blob);
}

export function soundUrl(seconds = 1): string {
  const rate = 8000;
  const samples = rate * seconds;
  const buffer = new ArrayBuffer(44 + samples * 2);
  const view = new DataView(buffer);
  const text = (offset: number, value: string) => [...value].forEach((c, i) => view.setUint8(offset + i, c.charCodeAt(0)));
  text(0, 'RIFF');
  view.setUint32(4, 36 + samples * 2, true);
  text(8, 'WAVEfmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, 'data');
  view.setUint32(40, samples * 2, true);
  for (let i = 0; i < samples; i++) view.setInt16(44 + i * 2, Math.round(Math.sin((i / rate) * 2 * Math.PI * 440) * 8000), true);
  return URL.createObjectURL(new Blob([buffer], { type: 'audio/wav' }));
}

/**
 * A short WebM video recorded from a canvas, or "" when the browser cannot record one. A recording
 * made while the machine is busy can come out without a playable frame; it is made again until one
 * plays, so every page of a test starts from the same, playable clip.
 */
export async function videoUrl(milliseconds = 1200): Promise<string> {
  if (typeof MediaRecorder === 'undefined') return '';
  for (let attempt = 1; ; attempt++) {
    const url = await recordVideo(milliseconds);
    if (attempt === 5 || (await plays(url))) return url;
    URL.revokeObjectURL(url);
  }
}

/** Whether the browser reads the video's metadata and can show its first frame. */
function plays(url: string): Promise<boolean> {
  return new Promise((resolve) => {
    const video = document.createElement('video');
    video.muted = true;
    video.preload = 'auto';
    video.onloadeddata = () => resolve(true);
    video.onerror = () => resolve(false);
    // Everything is read and still no frame to show: a recording without one.
    video.onsuspend = () => {
      if (video.readyState < HTMLMediaElement.HAVE_CURRENT_DATA && video.networkState === HTMLMediaElement.NETWORK_IDLE) resolve(false);
    };
    video.src = url;
  });
}

async function recordVideo(milliseconds: number): Promise<string> {
  const canvas = document.createElement('canvas');
  canvas.width = 320;
  canvas.height = 180;
  const g = canvas.getContext('2d')!;
  const stream = canvas.captureStream(30);
  const recorder = new MediaRecorder(stream, { mimeType: 'video/webm' });
  const chunks: Blob[] = [];
  recorder.ondataavailable = (e) => chunks.push(e.data);
  const done = new Promise<void>((resolve) => (recorder.onstop = () => resolve()));
  recorder.start(100);
  const start = performance.now();
  await new Promise<void>((resolve) => {
    const frame = () => {
      const t = performance.now() - start;
      g.fillStyle = `hsl(${(t / 5) % 360}, 60%, 50%)`;
      g.fillRect(0, 0, 320, 180);
      g.fillStyle = '#fff';
      g.font = '28px sans-serif';
      g.fillText(`${(t / 1000).toFixed(1)} s`, 20, 100);
      if (t < milliseconds) requestAnimationFrame(frame);
      else resolve();
    };
    frame();
  });
  recorder.stop();
  await done;
  return URL.createObjectURL(new Blob(chunks, { type: 'video/webm' }));
}
