// A file dropped on the board as a desktop drag would drop it.
import type { Page } from 'playwright-core';

/** Drops a file on the middle of the board: dragenter, dragover and drop at its centre. */
export async function dropFile(page: Page, name: string, bytes: Buffer, type: string): Promise<void> {
  await page.evaluate(
    ({ name, base64, type }) => {
      const data = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      const transfer = new DataTransfer();
      transfer.items.add(new File([data], name, { type }));
      const board = document.querySelector('.board-canvas')!;
      const rect = board.getBoundingClientRect();
      const at = { clientX: rect.x + rect.width / 2, clientY: rect.y + rect.height / 2 };
      for (const kind of ['dragenter', 'dragover', 'drop']) {
        board.dispatchEvent(new DragEvent(kind, { dataTransfer: transfer, bubbles: true, cancelable: true, ...at }));
      }
    },
    { name, base64: bytes.toString('base64'), type },
  );
}
