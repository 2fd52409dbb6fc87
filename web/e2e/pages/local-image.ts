export {};

// Shows the local files named in the query (?path=...&path=...) as images through the page flag's
// file URLs, and reports each image's outcome in data attributes.
interface Flag {
  convertFileSrc(path: string, scheme?: string): string;
}

const flag = (window as unknown as { __KELPDAWN__?: Flag }).__KELPDAWN__;
const status = document.getElementById('status')!;
if (!flag) {
  status.textContent = 'no flag';
} else {
  const paths = new URLSearchParams(location.search).getAll('path');
  let pending = paths.length;
  for (const [i, path] of paths.entries()) {
    const img = document.createElement('img');
    img.id = `image-${i}`;
    img.alt = path;
    const settle = (outcome: string) => {
      img.dataset.outcome = outcome;
      if (--pending === 0) status.textContent = 'done';
    };
    img.addEventListener('load', () => settle(`loaded ${img.naturalWidth}x${img.naturalHeight}`));
    img.addEventListener('error', () => settle('error'));
    img.src = flag.convertFileSrc(path);
    document.body.append(img);
  }
}
