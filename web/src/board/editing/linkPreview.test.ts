import { describe, expect, it } from 'vitest';
import type { PageMetadata } from './pagePreview';
import type { CanvasItem, Workspace } from '../../base/model/document';
import { fetchLinkPreview, LinkPreviewRefresher } from './linkPreview';

function link(id: string, url: string, extra: Partial<CanvasItem> = {}): CanvasItem {
  return { id, type: 'link', title: '', x: 0, y: 0, width: 320, height: 300, createdAt: '', url, ...extra };
}

function workspaceOf(items: CanvasItem[]): Workspace {
  return { schemaVersion: 3, activeProjectId: 'c', projects: [{ id: 'c', name: 'c', createdAt: '', updatedAt: '', items, viewport: { x: 0, y: 0, zoom: 1 } }] };
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function setup(items: CanvasItem[]) {
  let workspace = workspaceOf(items);
  const calls: { url: string; done: ReturnType<typeof deferred<PageMetadata>> }[] = [];
  let paused = false;
  const refresher: LinkPreviewRefresher = new LinkPreviewRefresher({
    fetchPreview: (url) => {
      const done = deferred<PageMetadata>();
      calls.push({ url, done });
      return done.promise;
    },
    change: (edit) => {
      workspace = edit(workspace);
      refresher.update(workspace, paused);
    },
  });
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  return {
    refresher,
    calls,
    settle,
    items: () => workspace.projects[0].items,
    set: (next: CanvasItem[]) => {
      workspace = workspaceOf(next);
      refresher.update(workspace, paused);
    },
    pause: (value: boolean) => {
      paused = value;
      refresher.update(workspace, paused);
    },
    start: () => refresher.update(workspace, paused),
  };
}

const page = (title: string): PageMetadata => ({ title, description: `${title} description` });

describe('LinkPreviewRefresher', () => {
  it('fetches registered links two at a time and leaves unregistered ones alone', async () => {
    const links = Array.from({ length: 5 }, (_, i) => link(`l${i}`, `https://a.example/${i}`));
    const t = setup([...links, link('old', 'https://old.example/')]);
    t.refresher.registerFreshLinks(links);
    t.start();
    expect(t.calls.map((call) => call.url)).toEqual(['https://a.example/0', 'https://a.example/1']);
    t.calls[0].done.resolve(page('Zero'));
    await t.settle();
    expect(t.calls).toHaveLength(3);
    expect(t.items()[0]).toMatchObject({ title: 'Zero', linkTitle: 'Zero', linkPreviewUrl: 'https://a.example/0' });
    for (const call of t.calls.slice(1)) call.done.resolve(page('x'));
    await t.settle();
    for (const call of t.calls.slice(3)) call.done.resolve(page('x'));
    await t.settle();
    expect(t.calls.map((call) => call.url)).not.toContain('https://old.example/');
    expect(t.calls).toHaveLength(5);
  });

  it('an address changed mid-fetch keeps the new address and gets no preview from the old page', async () => {
    const item = link('l', 'https://a.example/');
    const t = setup([item]);
    t.refresher.registerFreshLinks([item]);
    t.start();
    t.set([{ ...item, url: 'https://b.example/' }]);
    t.calls[0].done.resolve(page('Old page'));
    await t.settle();
    expect(t.items()[0]).toMatchObject({ url: 'https://b.example/' });
    expect(t.items()[0].linkTitle).toBeUndefined();
    expect(t.calls).toHaveLength(1);
  });

  it('pausing releases the key for a later attempt; a failure is not retried until a manual refresh', async () => {
    const item = link('l', 'https://a.example/');
    const t = setup([item]);
    t.refresher.registerFreshLinks([item]);
    t.start();
    t.pause(true);
    t.calls[0].done.resolve(page('While paused'));
    await t.settle();
    expect(t.items()[0].linkTitle).toBeUndefined();
    t.pause(false);
    expect(t.calls).toHaveLength(2);
    t.calls[1].done.reject(new Error('Refused'));
    await t.settle();
    t.start();
    expect(t.calls).toHaveLength(2);
    t.refresher.refresh('c', t.items()[0]);
    expect(t.calls).toHaveLength(3);
    t.calls[2].done.resolve(page('Fresh'));
    await t.settle();
    expect(t.items()[0]).toMatchObject({ linkTitle: 'Fresh', linkPreviewUrl: 'https://a.example/' });
  });

  it('a manual refresh of a current preview fetches it again', async () => {
    const item = link('l', 'https://a.example/', { linkPreviewUrl: 'https://a.example/', linkTitle: 'Stale' });
    const t = setup([item]);
    t.start();
    expect(t.calls).toHaveLength(0);
    t.refresher.refresh('c', item);
    expect(t.calls).toHaveLength(1);
  });
});

describe('fetchLinkPreview', () => {
  it('decodes raw bytes, reads the metadata and imports the picture, ignoring a failed import', async () => {
    const html = '<html><head><title>Café</title><meta name="description" content="Beans"><meta property="og:image" content="/p.png"></head></html>';
    const raw = btoa(String.fromCharCode(...new TextEncoder().encode(html)));
    const calls: string[] = [];
    const bridge = {
      callLibrary: async <T,>(command: string, args?: Record<string, unknown>): Promise<T> => {
        calls.push(`${command} ${String(args?.url)}`);
        if (command === 'fetch_web_page') return { html: 'ignored', url: 'https://a.example/x', rawBase64: raw, charset: 'utf-8' } as T;
        return { id: 'asset-1' } as T;
      },
    };
    const metadata = await fetchLinkPreview(bridge, 'https://a.example/');
    expect(metadata).toMatchObject({ title: 'Café', description: 'Beans', assetId: 'asset-1' });
    expect(calls).toEqual(['fetch_web_page https://a.example/', 'import_remote_image https://a.example/p.png']);
    const failing = { callLibrary: async <T,>(command: string): Promise<T> => { if (command === 'fetch_web_page') return { html } as T; throw new Error('no'); } };
    const partial = await fetchLinkPreview(failing, 'https://a.example/');
    expect(partial).toMatchObject({ title: 'Café' });
    expect(partial.assetId).toBeUndefined();
  });
});
