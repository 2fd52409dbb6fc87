// The account, feedback, canvas manager and sharing views on a test page of a test host signed in
// against the stand-in: what reaches the service, what the views say, and their screens in every
// language.
import { randomUUID } from 'node:crypto';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { keepFailureScreenshots, launchBrowser, type BrowserWindow, type TestBrowser } from './harness/browser';
import { seedSession, signedInHost, standinControl, type SeededSession } from './harness/cloudAccount';
import { suiteStandin } from './harness/standin';
import { testPagesDir } from './harness/paths';
import { captureScreens, type ScreenLanguage } from './harness/screens';
import type { TestHost } from './harness/testHost';
import { waitFor } from './harness/wait';
import { bound } from './harness/time';

// It releases every held request: a stand-in of its own.
const ownStandin = suiteStandin();
let standinUrl: string;
let browser: TestBrowser;
let host: TestHost;
let session: SeededSession;
let w: BrowserWindow;
let page: Page;

keepFailureScreenshots();

interface LogEntry {
  seq: number;
  method: string;
  path: string;
  status: number | null;
  body: string | null;
}

async function logSince(seq: number, path: (p: string) => boolean): Promise<LogEntry[]> {
  const entries = await standinControl<LogEntry[]>(standinUrl, `log?since=${seq}`);
  return entries.filter((e) => path(e.path));
}

async function lastSeq(): Promise<number> {
  const entries = await standinControl<LogEntry[]>(standinUrl, 'log?since=0');
  return entries.reduce((max, e) => Math.max(max, e.seq), 0);
}

/** A call of the cloud API as another device of an account. */
interface ApiReply {
  status: number;
  json: { token?: string; members?: unknown; seq?: number; canvases?: unknown[] };
}

async function api(credential: string, method: string, path: string, body?: unknown): Promise<ApiReply> {
  const response = await fetch(`${standinUrl}/api/cloud/v1${path}`, {
    method,
    headers: {
      'X-KelpDawn-Client': 'native-v1',
      Accept: 'application/json',
      Authorization: `Bearer ${credential}`,
      ...(body === undefined ? {} : { 'Content-Type': 'application/json' }),
    },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(bound(20_000)),
  });
  const text = await response.text();
  return { status: response.status, json: text === '' ? null : JSON.parse(text) };
}

async function seedCanvas(email: string, name: string): Promise<string> {
  const view = await standinControl<{ canvasId: string }>(standinUrl, 'canvases', { email, name, live: 'on' });
  return view.canvasId;
}

async function show(screen: unknown): Promise<void> {
  await page.evaluate((s) => (window as unknown as { __kdShow: (s: unknown) => Promise<void> }).__kdShow(s), screen);
}

async function setLanguage(language: ScreenLanguage): Promise<void> {
  await page.evaluate((l) => (window as unknown as { __kdSetLanguage: (l: string) => void }).__kdSetLanguage(l), language);
  await page.waitForFunction((l) => document.documentElement.lang === l, language);
}

const dialog = () => page.getByRole('dialog');

beforeAll(async () => {
  standinUrl = ownStandin.url();
  session = await seedSession(standinUrl, `owner-${randomUUID()}@example.test`);
  await standinControl(standinUrl, 'accounts/update', { email: session.email, profile: { name: '林晓', jobTitle: '插画师' } });
  [browser, host] = await Promise.all([launchBrowser(), signedInHost(standinUrl, session, testPagesDir)]);
  w = await browser.open(host, 'main', '/account.html');
  page = w.page;
  await page.waitForFunction(() => document.body.dataset.ready === 'true' || document.body.dataset.failed !== undefined);
  expect(await page.evaluate(() => document.body.dataset.failed ?? null)).toBeNull();
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
});

describe('feedback', () => {
  const submit = () => page.getByRole('button', { name: '提交' });

  async function openFeedback(message: string, email = '') {
    await setLanguage('zh-CN');
    await show({ kind: 'feedback' });
    await page.getByLabel('你的建议').fill(message);
    if (email !== '') await page.getByLabel('联系邮箱（选填）').fill(email);
  }

  it('sends a suggestion and says thanks (201)', async () => {
    const text = `希望支持更多画笔 ${randomUUID()}`;
    await openFeedback(`  ${text}  `, 'me@example.test');
    await submit().click();
    await dialog().getByText('已收到，谢谢你的建议。').waitFor();
    const received = await standinControl<{ accountId: string | null; body: Record<string, unknown> }[]>(standinUrl, 'feedback');
    const mine = received.filter((f) => f.body.message === text);
    expect(mine).toHaveLength(1);
    expect(mine[0].accountId).toBe(session.accountId);
    expect(mine[0].body).toEqual({ message: text, contactEmail: 'me@example.test', appVersion: '1.1.002', platform: 'linux', language: 'zh-CN' });
  });

  it.each([
    [429, 'rate_limited', '提交得有点频繁，请过一会儿再试。'],
    [422, 'feedback_invalid', '请检查联系邮箱是否填写正确。'],
    [503, 'unavailable', '暂时无法提交，请稍后再试，也可以发邮件到 support@kelpdawn.app。'],
  ])('explains a %i reply', async (status, code, text) => {
    await standinControl(standinUrl, 'faults', { method: 'POST', path: '/native/feedback', status, code, times: 1 });
    await openFeedback('再快一点');
    await submit().click();
    await expect.poll(() => dialog().getByRole('alert').textContent()).toBe(text);
    expect(await submit().isEnabled()).toBe(true);
  });

  it('sends an object of exactly the native limit and refuses one byte more without a request', async () => {
    // 2,000 astral characters are 8,000 bytes; the address fills the rest up to 8,192.
    const message = '😀'.repeat(2000);
    const base = Buffer.byteLength(JSON.stringify({ message, appVersion: '1.1.002', platform: 'linux', language: 'zh-CN', contactEmail: '' }));
    const address = (extra: number) => `${'a'.repeat(8192 - base - '@example.test'.length + extra)}@example.test`;
    await openFeedback(message, address(1));
    await dialog().getByText('内容太长，无法提交。请删减一些文字或特殊字符。').waitFor();
    expect(await dialog().locator('.feedback-count').textContent()).toBe('2000 / 2000');
    expect(await submit().isDisabled()).toBe(true);
    const before = await lastSeq();
    await page.getByLabel('联系邮箱（选填）').press('Enter');
    await submit().click({ force: true });
    // The exact-limit object is accepted by the native side and the service.
    await page.getByLabel('联系邮箱（选填）').fill(address(0));
    await submit().click();
    await dialog().getByText('已收到，谢谢你的建议。').waitFor();
    const sent = await logSince(before, (p) => p === '/native/feedback');
    expect(sent.map((e) => [e.status, Buffer.byteLength(e.body ?? '')])).toEqual([[201, 8192]]);
  });

  it('keeps "提交" off for 2,001 characters and sends nothing', async () => {
    const before = await lastSeq();
    await openFeedback('x'.repeat(2001));
    expect(await dialog().locator('.feedback-count.over').textContent()).toBe('2001 / 2000');
    expect(await submit().isDisabled()).toBe(true);
    await page.getByLabel('你的建议').press('Control+Enter');
    expect(await logSince(before, (p) => p === '/native/feedback')).toEqual([]);
  });

  it('looks right in every language', async () => {
    await captureScreens(page, 'feedback', async (language) => {
      await setLanguage(language);
      await show({ kind: 'feedback' });
      await page.getByLabel(/你的建议|你的建議|Your feedback/).fill('希望可以按标签筛选素材，也希望导出时保留图层顺序。');
      return dialog();
    });
    await captureScreens(page, 'feedback-too-long', async (language) => {
      await setLanguage(language);
      await show({ kind: 'feedback' });
      await page.getByLabel(/你的建议|你的建議|Your feedback/).fill('x'.repeat(2001));
      return dialog();
    });
  });
});

describe('canvas manager', () => {
  it('deletes three canvases one after another; the second fails and stays chosen', async () => {
    const ids = [await seedCanvas(session.email, '旅行灵感'), await seedCanvas(session.email, '品牌色板'), await seedCanvas(session.email, '家居草图')];
    await standinControl(standinUrl, 'faults', { method: 'POST', path: `/canvases/${ids[1]}/live/remove`, status: 500, code: 'server_error', times: 1 });
    await setLanguage('zh-CN');
    await show({ kind: 'manager' });
    for (const name of ['旅行灵感', '品牌色板', '家居草图']) await page.getByLabel(`选择「${name}」`).check();
    await page.getByRole('button', { name: '删除', exact: true }).click();
    await page.getByText('删除 3 张画布？').waitFor();
    await page.getByRole('button', { name: '删除画布', exact: true }).click();
    await page.getByText('删除完成：成功 2 项，失败 1 项').waitFor();
    await page.getByText('品牌色板：操作未完成，本机内容已保留。请检查网络后重试。').waitFor();
    const canvases = await standinControl<{ canvasId: string; removed: boolean }[]>(standinUrl, 'canvases');
    expect(ids.map((id) => canvases.find((c) => c.canvasId === id)?.removed)).toEqual([true, false, true]);
    expect(await page.getByLabel('选择「品牌色板」').isChecked()).toBe(true);
    expect(await page.getByText('已选 1 项').isVisible()).toBe(true);
  });

  it('shows progress, the result and the offline state in every language', async () => {
    const held = [await seedCanvas(session.email, '周末市集海报'), await seedCanvas(session.email, '季度路线图')];
    // The first removal is held by the stand-in until released, then refused.
    await standinControl(standinUrl, 'faults', { method: 'POST', path: `/canvases/${held[0]}/live/remove`, hold: true, status: 503, code: 'unavailable', times: 1 });
    await setLanguage('zh-CN');
    await show({ kind: 'manager' });
    for (const name of ['周末市集海报', '季度路线图']) await page.getByLabel(`选择「${name}」`).check();
    await page.getByRole('button', { name: '删除', exact: true }).click();
    await page.getByRole('button', { name: '删除画布', exact: true }).click();
    await page.getByText(/^正在删除：第 [12] 项，共 2 项 · 周末市集海报$/).waitFor();
    await waitFor('the held removal', async () => ((await standinControl<unknown[]>(standinUrl, 'held')).length > 0 ? true : undefined));
    await captureScreens(page, 'manager-progress', async (language) => {
      await setLanguage(language);
      return page.locator('.manager-frame');
    });
    await standinControl(standinUrl, 'release', {});
    await setLanguage('zh-CN');
    await page.getByText('删除完成：成功 1 项，失败 1 项').waitFor();
    await captureScreens(page, 'manager-result', async (language) => {
      await setLanguage(language);
      await page.locator('.manager-result').waitFor();
      return page.locator('.manager-frame');
    });
    await captureScreens(page, 'manager-offline', async (language) => {
      await setLanguage(language);
      await show({ kind: 'manager', online: false });
      return page.locator('.manager-frame');
    });
  });
});

describe('sharing', () => {
  const save = () => dialog().getByRole('button', { name: '保存', exact: true });
  const sharingPosts = (canvasId: string) => (p: string) => p === `/canvases/${canvasId}/sharing`;

  async function member(email: string): Promise<void> {
    await seedSession(standinUrl, email);
  }

  it('removes a saved member with one change and keeps the other unsaved edits', async () => {
    const canvasId = await seedCanvas(session.email, '共享看板');
    const [ann, bob] = [`ann-${randomUUID()}@example.test`, `bob-${randomUUID()}@example.test`];
    await member(ann);
    await member(bob);
    await setLanguage('zh-CN');
    await show({ kind: 'share', canvasId, name: '共享看板' });
    await dialog().getByLabel('谁可以查看').selectOption('restricted');
    for (const email of [ann, bob]) {
      await dialog().getByLabel('账号邮箱').fill(`  ${email.toUpperCase()} `);
      await dialog().getByLabel('账号邮箱').press('Enter');
    }
    await save().click();
    await dialog().getByText('保存后会生成画布链接。').waitFor({ state: 'detached' });
    const unsaved = `new-${randomUUID()}@example.test`;
    await dialog().getByLabel('账号邮箱').fill(unsaved);
    await dialog().getByRole('button', { name: '添加' }).click();
    const before = await lastSeq();
    await dialog().getByLabel(`移除 ${ann}`).click();
    await dialog().getByText(ann).waitFor({ state: 'detached' });
    await expect.poll(async () => (await save().isEnabled()) && (await dialog().getByLabel('账号邮箱').isEnabled())).toBe(true);
    const posts = (await logSince(before, sharingPosts(canvasId))).filter((e) => e.method === 'POST');
    expect(posts).toHaveLength(1);
    expect(JSON.parse(posts[0].body ?? '{}')).toEqual({ visibility: 'restricted', version: 2, members: [{ email: bob, role: 'viewer' }], rotate: false });
    expect(await dialog().getByText(unsaved).isVisible()).toBe(true);
    const stored = (await api(session.credential, 'GET', `/canvases/${canvasId}/sharing`)).json;
    expect(stored.members).toEqual([{ email: bob, role: 'viewer' }]);
  });

  it('rotates the link, which voids the old one', async () => {
    const canvasId = await seedCanvas(session.email, '链接画布');
    await show({ kind: 'share', canvasId, name: '链接画布' });
    await dialog().getByLabel('谁可以查看').selectOption('link');
    await save().click();
    const link = dialog().getByLabel('分享链接');
    await link.waitFor();
    const first = await link.inputValue();
    expect(first).toMatch(new RegExp(`^${standinUrl}/s/[A-Za-z0-9_-]{43}$`));
    await dialog().getByLabel('生成新链接，使旧链接失效').check();
    expect(await link.count()).toBe(0);
    await save().click();
    await expect.poll(() => dialog().getByLabel('分享链接').inputValue()).not.toBe(first);
    const second = await dialog().getByLabel('分享链接').inputValue();
    const stored = (await api(session.credential, 'GET', `/canvases/${canvasId}/sharing`)).json;
    expect(`${standinUrl}/s/${stored.token}`).toBe(second);
    await dialog().getByRole('button', { name: '复制链接' }).click();
    await dialog().getByRole('button', { name: '已复制' }).waitFor();
    expect((await host.state()).pageClipboard).toBe(second);
  });

  it('says "share_changed" when another device changed the sharing, keeping the edit', async () => {
    const canvasId = await seedCanvas(session.email, '多端画布');
    await show({ kind: 'share', canvasId, name: '多端画布' });
    await dialog().getByLabel('谁可以查看').selectOption('link');
    // Another device of the owner saves first.
    const elsewhere = await api(session.credential, 'POST', `/canvases/${canvasId}/sharing`, { visibility: 'restricted', version: 1, members: [], rotate: false });
    expect(elsewhere.status).toBe(200);
    await save().click();
    await expect.poll(() => dialog().getByRole('alert').textContent()).toBe('分享设置已在另一端更改，请关闭后重新打开。');
    expect(await dialog().getByLabel('谁可以查看').inputValue()).toBe('link');
  });

  it('says which address has no account', async () => {
    const canvasId = await seedCanvas(session.email, '邀请画布');
    await show({ kind: 'share', canvasId, name: '邀请画布' });
    await dialog().getByLabel('谁可以查看').selectOption('restricted');
    await dialog().getByLabel('账号邮箱').fill(`nobody-${randomUUID()}@example.test`);
    await dialog().getByLabel('账号邮箱').press('Enter');
    await save().click();
    await expect.poll(() => dialog().getByRole('alert').textContent()).toBe('找不到这个已注册账号，请核对邮箱。');
  });

  it('lists a collaboration and leaves it', async () => {
    const owner = await seedSession(standinUrl, `owner2-${randomUUID()}@example.test`);
    await standinControl(standinUrl, 'accounts/update', { email: owner.email, profile: { name: '周岚' } });
    const canvasId = await seedCanvas(owner.email, '合作月刊');
    const shared = await api(owner.credential, 'POST', `/canvases/${canvasId}/sharing`, { visibility: 'restricted', version: 1, members: [{ email: session.email, role: 'editor' }], rotate: false });
    expect(shared.status).toBe(200);
    const snapshot = await api(session.credential, 'GET', `/canvases/${canvasId}/live/snapshot`);
    const at = '2026-01-01T00:00:00.000Z';
    const edit = await api(session.credential, 'POST', `/canvases/${canvasId}/live/ops`, {
      assets: [],
      baseSeq: snapshot.json.seq,
      mutationId: randomUUID(),
      ops: [{ type: 'add', item: { id: randomUUID(), type: 'shape', shape: 'rectangle', title: 'Box', createdAt: at, x: 0, y: 0, width: 10, height: 10 } }],
    });
    expect(edit.status).toBe(200);
    await setLanguage('zh-CN');
    await show({ kind: 'collaborations' });
    await page.getByText('合作月刊').waitFor();
    await page.getByText(/^周岚 分享 · /).waitFor();
    await page.getByRole('button', { name: '打开' }).click();
    await waitFor('the share page opened', async () => ((await host.state()).opened.includes(`${standinUrl}/s/${shared.json.token}`) ? true : undefined));
    await captureScreens(page, 'collaborations', async (language) => {
      await setLanguage(language);
      return page.locator('.collaborations-frame');
    });
    await captureScreens(page, 'leave-dialog', async (language) => {
      await setLanguage(language);
      await show({ kind: 'collaborations' });
      await page.locator('.collaboration-row .kd-button').nth(1).click();
      return dialog();
    });
    await setLanguage('zh-CN');
    await dialog().getByRole('button', { name: '退出合作' }).click();
    await page.locator('#toasts li', { hasText: '已退出「合作月刊」的合作。' }).waitFor();
    expect((await api(session.credential, 'GET', '/collaborations')).json.canvases).toEqual([]);
    expect(await page.locator('.collaborations-frame li').count()).toBe(0);
  });

  it('looks right in every language', async () => {
    const canvasId = await seedCanvas(session.email, '春季新品');
    const guest = `guest-${randomUUID()}@example.test`;
    await member(guest);
    const saved = await api(session.credential, 'POST', `/canvases/${canvasId}/sharing`, { visibility: 'link', version: 1, members: [{ email: guest, role: 'editor' }], rotate: false });
    expect(saved.status).toBe(200);
    await captureScreens(page, 'share-dialog', async (language) => {
      await setLanguage(language);
      await show({ kind: 'share', canvasId, name: '春季新品' });
      await dialog().locator('.share-link-row input').waitFor();
      return dialog();
    });
    await captureScreens(page, 'share-dialog-private', async (language) => {
      await setLanguage(language);
      await show({ kind: 'share', canvasId: await seedCanvas(session.email, '私人草稿'), name: '私人草稿' });
      await dialog().locator('select').first().waitFor();
      await expect.poll(() => dialog().locator('select').first().isEnabled()).toBe(true);
      return dialog();
    });
  });
});

describe('account dialog', () => {
  const base = {
    signedIn: true,
    available: true,
    online: true,
    activity: null,
    signInAddress: null,
    syncPaused: true,
    quota: { usedBytes: 1_234_567_890, reservedBytes: 52_000_000, quotaBytes: 20_000_000_000, historyDays: 30, liveCanvasCount: 3, liveCanvasLimit: 5, accountEmail: 'linxiao@example.test' },
    profile: { profile: { name: '林晓', jobTitle: '插画师' } },
    currentCanvas: { status: 'conflict', canResolveConflict: true },
    notice: { message: '云端暂时没有完成这次请求，本机内容已保留。请稍后再试一次。', error: true, detail: 'HTTP 503 · service_unavailable · 0123abcd-0123-4abc-8def-0123456789ab' },
  };

  it('copies the diagnostics report with the notice as its current line', async () => {
    await setLanguage('zh-CN');
    await show({ kind: 'account', state: base });
    await dialog().getByText('技术细节').click();
    await dialog().getByRole('button', { name: '复制诊断信息' }).click();
    await dialog().getByRole('button', { name: '已复制' }).waitFor();
    const report = (await host.state()).pageClipboard ?? '';
    expect(report).toContain('app: 1.1.2 (desktop-linux)');
    expect(report).toContain('language: zh-CN');
    expect(report).toContain('current: HTTP 503 · service_unavailable · 0123abcd-0123-4abc-8def-0123456789ab');
  });

  it('looks right in every language', async () => {
    await captureScreens(page, 'account-dialog', async (language) => {
      await setLanguage(language);
      await show({ kind: 'account', state: base });
      await dialog().locator('details').evaluate((d) => ((d as HTMLDetailsElement).open = true));
      return undefined;
    }, { fullPage: true });
    await captureScreens(page, 'account-dialog-busy', async (language) => {
      await setLanguage(language);
      await show({ kind: 'account', state: { ...base, syncPaused: false, notice: null, activity: 'downloading', quota: { ...base.quota, liveCanvasLimit: null, reservedBytes: 0 }, currentCanvas: null } });
      return dialog();
    });
    await captureScreens(page, 'account-dialog-signed-out', async (language) => {
      await setLanguage(language);
      await show({ kind: 'account', state: { ...base, signedIn: false, online: false, quota: null, profile: null, syncPaused: false, currentCanvas: null, notice: { message: '已退出账号。', error: false } } });
      return dialog();
    });
    // The refused feedback replies are the only failed requests the page saw.
    expect(w.errors.filter((e) => !/^Failed to load resource: .* \(http:\/\/127\.0\.0\.1:\d+\/ipc\/cloud_feedback\)$/.test(e))).toEqual([]);
  });
});
