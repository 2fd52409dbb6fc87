// Link previews: fetches the page of a registered link item through the native page fetch, reads
// its metadata and stores its picture, two fetches at a time, each address once until refreshed.
import { applyPageMetadata, decodePageBytes, readPageMetadata, type PageMetadata } from './pagePreview';
import type { CanvasItem, Workspace } from '../../base/model/document';

export const MAX_PREVIEW_FETCHES = 2;

/** The native calls the preview fetch uses: library calls, started through the switch guard. */
export interface PreviewBridge {
  callLibrary<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
}

interface PageReply {
  url?: string;
  html?: string;
  rawBase64?: string;
  charset?: string | null;
}

function base64Bytes(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** The metadata of the page at the address, its picture imported when there is one. */
export async function fetchLinkPreview(bridge: PreviewBridge, address: string): Promise<PageMetadata> {
  const reply = await bridge.callLibrary<PageReply>('fetch_web_page', { url: address });
  const finalUrl = typeof reply?.url === 'string' ? reply.url : address;
  // The raw bytes decode with the page's own charset; the UTF-8 text is the fallback.
  const html = typeof reply?.rawBase64 === 'string' ? decodePageBytes(base64Bytes(reply.rawBase64), reply.charset) : typeof reply?.html === 'string' ? reply.html : '';
  const metadata = readPageMetadata(html, finalUrl);
  if (metadata.image) {
    try {
      const asset = await bridge.callLibrary<{ id?: unknown }>('import_remote_image', { url: metadata.image });
      if (typeof asset?.id === 'string') metadata.assetId = asset.id;
    } catch {
      // A page whose picture cannot be stored keeps its title and description.
    }
  }
  return metadata;
}

export function linkKey(item: Pick<CanvasItem, 'id' | 'url'>): string {
  return JSON.stringify([item.id, item.url ?? '']);
}

export interface RefresherOptions {
  fetchPreview: (address: string) => Promise<PageMetadata>;
  /** The store's change function. */
  change: (edit: (workspace: Workspace) => Workspace) => void;
}

export class LinkPreviewRefresher {
  private readonly registered = new Set<string>();
  private readonly attempted = new Set<string>();
  private readonly inFlight = new Set<string>();
  private workspace: Workspace | null = null;
  private paused = false;
  private readonly options: RefresherOptions;

  constructor(options: RefresherOptions) {
    this.options = options;
  }

  /** Registers links added locally or saved in the dialog: only these are fetched by themselves. */
  registerFreshLinks(items: readonly CanvasItem[]): void {
    for (const item of items) if (item.type === 'link' && item.url) this.registered.add(linkKey(item));
  }

  /** Runs the walk over a new workspace or pause state. */
  update(workspace: Workspace | null, paused: boolean): void {
    this.workspace = workspace;
    this.paused = paused;
    this.run();
  }

  get running(): number {
    return this.inFlight.size;
  }

  /** A manual refresh of one link ("刷新网页预览"). */
  refresh(canvasId: string, item: CanvasItem): void {
    const key = JSON.stringify([canvasId, item.id, item.url ?? '']);
    if (this.inFlight.has(key)) return;
    this.attempted.delete(key);
    this.registerFreshLinks([item]);
    this.options.change((workspace) => ({
      ...workspace,
      projects: workspace.projects.map((canvas) =>
        canvas.id !== canvasId
          ? canvas
          : {
              ...canvas,
              items: canvas.items.map((it) => {
                if (it.id !== item.id || it.linkPreviewUrl === undefined) return it;
                const { linkPreviewUrl: _drop, ...rest } = it;
                return rest;
              }),
            },
      ),
    }));
  }

  private run(): void {
    const workspace = this.workspace;
    if (this.paused || !workspace) return;
    const canvas = workspace.projects.find((project) => project.id === workspace.activeProjectId);
    if (!canvas) return;
    for (const item of canvas.items) {
      if (this.inFlight.size >= MAX_PREVIEW_FETCHES) return;
      if (item.type !== 'link' || !item.url || item.linkPreviewUrl === item.url) continue;
      const key = JSON.stringify([canvas.id, item.id, item.url]);
      if (this.attempted.has(key) || !this.registered.has(linkKey(item))) continue;
      this.attempted.add(key);
      this.inFlight.add(key);
      const fetched = item;
      const canvasId = canvas.id;
      this.options
        .fetchPreview(item.url)
        .then(
          (metadata) => {
            if (this.paused) {
              this.attempted.delete(key);
              return;
            }
            this.options.change((current) => ({
              ...current,
              projects: current.projects.map((project) =>
                project.id !== canvasId
                  ? project
                  : { ...project, items: project.items.map((it) => (it.id === fetched.id ? applyPageMetadata(it, fetched, metadata) : it)) },
              ),
            }));
          },
          () => {
            // A failed fetch waits for a manual refresh.
          },
        )
        .finally(() => {
          this.inFlight.delete(key);
          this.run();
        });
    }
  }
}
