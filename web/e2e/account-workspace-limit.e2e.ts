// The account workspace this device keeps has a size limit of its own (32 MiB of canvas text): a
// canvas whose download would take it past that cannot be opened here. The client against a test
// host and the stand-in, in Node: which native failure that is, and the notice the controller
// makes of it.
import { randomUUID } from 'node:crypto';
import { afterAll, beforeAll, describe, expect, inject, it } from 'vitest';
import { setLanguage } from '../src/base/i18n';
import { failureNotice } from '../src/services/cloudController/messages';
import { cloudAccount, standinControl, type CloudAccount } from './harness/cloudAccount';

let account: CloudAccount;
let standin: string;

beforeAll(async () => {
  standin = inject('standinUrl');
  account = await cloudAccount(standin);
});

afterAll(async () => {
  await account?.stop();
});

const AT = '2026-01-01T00:00:00.000Z';

/** A canvas of `count` notes of 200,000 characters each (41 of them stay under the 8 MiB of one canvas). */
function heavyCanvas(name: string, count: number) {
  const items = Array.from({ length: count }, (_, n) => ({
    id: randomUUID(), type: 'text', title: `Note ${n}`, content: 'x'.repeat(200_000), x: 0, y: n * 10, width: 200, height: 100, createdAt: AT,
  }));
  return { id: randomUUID(), name, createdAt: AT, updatedAt: AT, viewport: { x: 0, y: 0, zoom: 1 }, items };
}

describe('the stored account workspace is full', () => {
  it('a canvas that would take it past 32 MiB is refused with the native limit text, and the notice names the limit on this device', async () => {
    // Four canvases of 8,200,000 characters of notes: just under the limit, with less than 800 KB to spare.
    const held = [1, 2, 3, 4].map((n) => heavyCanvas(`Held ${n}`, 41));
    await account.saveWorkspace({ schemaVersion: 2, activeProjectId: held[0].id, projects: held });
    const other = heavyCanvas('From the cloud', 4);
    await standinControl(standin, 'canvases', { email: account.session.email, canvasId: other.id, project: other });

    const refused = await account.client.downloadCanvas(other.id, account.context).then(
      () => undefined,
      (error: unknown) => error,
    );
    expect(refused).toBeInstanceOf(Error);
    expect((refused as Error).message).toBe('Cloud description exceeds the beta limit');
    // Nothing of it was kept, and the held canvases are as they were.
    const workspace = await account.loadWorkspace();
    expect(workspace.projects.map((canvas) => canvas.name)).toEqual(['Held 1', 'Held 2', 'Held 3', 'Held 4']);

    const texts = {
      'zh-CN': '这台设备上的账号画布已达到 32 MB 的存储上限，无法再打开更多画布。',
      'zh-TW': '這台裝置上的帳號畫布已達到 32 MB 的儲存上限，無法再開啟更多畫布。',
      en: 'The account canvases on this device have reached their 32 MB storage limit, so no more canvases can be opened here.',
    } as const;
    for (const language of ['zh-CN', 'zh-TW', 'en'] as const) {
      setLanguage(language);
      expect(failureNotice(refused).message).toBe(texts[language]);
    }
    setLanguage('zh-CN');
  });
});
