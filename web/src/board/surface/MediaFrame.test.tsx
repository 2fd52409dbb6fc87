import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useLayoutEffect } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../../base/i18n';
import { clearImageCache, imageCacheKey, putCachedImage, releaseCachedImage } from './imageCache';
import { MediaFrame } from './MediaFrame';

function shownImage(container: HTMLElement): HTMLImageElement | null {
  return container.querySelector('img.board-image');
}

// Fails the frame's media element in the commit that puts it on the page, before the frame's own
// effects have run: so a load refused at once arrives on a page busy mounting a large board.
function FailOnCommit({ selector }: { selector: string }) {
  useLayoutEffect(() => {
    document.querySelector(selector)?.dispatchEvent(new Event('error'));
  }, [selector]);
  return null;
}

function failImage(container: HTMLElement) {
  const image = shownImage(container)!;
  act(() => {
    image.onerror?.(new Event('error'));
  });
}

describe('MediaFrame', () => {
  beforeEach(() => {
    setLanguage('zh-CN');
    vi.useFakeTimers();
    clearImageCache();
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it('retries a missing image after 500 ms and 1.5 s, then offers Retry which starts over', () => {
    const { container } = render(<MediaFrame kind="image" src="asset://localhost/a.png" cacheKey="local|a.png" title="" alt="pic" language="zh-CN" />);
    const first = shownImage(container)!;
    expect(first.getAttribute('src')).toBe('asset://localhost/a.png');
    failImage(container);
    expect(container.querySelector('.media-placeholder')).not.toBeNull();
    act(() => vi.advanceTimersByTime(499));
    expect(shownImage(container)).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(shownImage(container)).not.toBe(first);
    failImage(container);
    act(() => vi.advanceTimersByTime(1500));
    expect(shownImage(container)).not.toBeNull();
    failImage(container);
    expect(screen.getByText('无法显示这张图片')).toBeTruthy();
    expect(screen.getByText('请检查素材文件是否仍然存在')).toBeTruthy();
    fireEvent.click(screen.getByText('重试'));
    expect(shownImage(container)).not.toBeNull();
    failImage(container);
    expect(container.querySelector('.media-placeholder')).not.toBeNull();
  });

  it.each([
    ['image', 'img.board-image', '无法显示这张图片'],
    ['video', 'video', '这个视频暂时无法播放'],
    ['audio', 'audio', '这个音频暂时无法播放'],
  ] as const)('retries and ends in the panel when the %s fails before the frame settles', (kind, selector, panel) => {
    const src = `cloudasset://localhost/1/huge.${kind === 'image' ? 'png' : 'mp4'}?rendition=64x64`;
    const { container } = render(
      <>
        <MediaFrame kind={kind} src={src} cacheKey={kind === 'image' ? 'account:production:u1|huge.png' : null} title="" alt="" language="zh-CN" />
        <FailOnCommit selector={selector} />
      </>,
    );
    expect(container.querySelector('.media-placeholder')).not.toBeNull();
    for (const delay of [500, 1500]) {
      act(() => vi.advanceTimersByTime(delay));
      const element = container.querySelector(selector);
      expect(element).not.toBeNull();
      act(() => {
        element!.dispatchEvent(new Event('error'));
      });
    }
    expect(screen.getByText(panel)).toBeTruthy();
    expect(screen.getByText('重试')).toBeTruthy();
  });

  it('waits 4 s for a missing URL, then shows the panel without Retry until a URL arrives', () => {
    const { container, rerender } = render(<MediaFrame kind="video" src="" cacheKey={null} title="clip" alt="" language="zh-CN" />);
    expect(container.querySelector('.media-placeholder')).not.toBeNull();
    act(() => vi.advanceTimersByTime(4000));
    expect(screen.getByText('这个视频暂时无法播放')).toBeTruthy();
    expect(screen.getByText('可能是当前系统不支持此编码')).toBeTruthy();
    expect(screen.queryByText('重试')).toBeNull();
    rerender(<MediaFrame kind="video" src="cloudasset://localhost/3/v.mp4" cacheKey={null} title="clip" alt="" language="zh-CN" />);
    expect(container.querySelector('video')?.getAttribute('src')).toBe('cloudasset://localhost/3/v.mp4');
  });

  it('loads audio and video through the shell media address', () => {
    Object.defineProperty(window, '__KELPDAWN__', {
      value: { desktop: true, mediaSrc: (url: string) => `http://127.0.0.1:1/media/${url.length}` },
      configurable: true,
    });
    try {
      const { container } = render(<MediaFrame kind="audio" src="asset://localhost/a.mp3" cacheKey={null} title="" alt="" language="zh-CN" />);
      expect(container.querySelector('audio')?.getAttribute('src')).toBe('http://127.0.0.1:1/media/23');
      expect(container.querySelector('audio')?.getAttribute('aria-label')).toBe('音频');
    } finally {
      delete (window as { __KELPDAWN__?: unknown }).__KELPDAWN__;
    }
  });

  it('shows a cached picture at once, also without a URL', () => {
    const key = imageCacheKey('account:production:u1', 'a.png');
    const cached = document.createElement('img');
    putCachedImage(key, cached, 'cloudasset://localhost/1/a.png');
    releaseCachedImage(key, cached);
    const { container, unmount } = render(<MediaFrame kind="image" src="" cacheKey={key} title="" alt="pic" language="zh-CN" />);
    expect(container.querySelector('.media-placeholder')).toBeNull();
    expect(shownImage(container)).toBe(cached);
    act(() => vi.advanceTimersByTime(5000));
    expect(shownImage(container)).toBe(cached);
    unmount();
    // Released on unmount: the next frame takes it again.
    const again = render(<MediaFrame kind="image" src="cloudasset://localhost/1/a.png" cacheKey={key} title="" alt="pic" language="zh-CN" />);
    expect(shownImage(again.container)).toBe(cached);
  });
});
