// Media of image, video and audio items: loading with two retries, the error panel, pictures from
// the shared image cache, and the video player with its transport bar.
import { memo, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import type { Language } from '../../base/i18n/languages';
import { translatorIn } from '../../base/i18n/translate';
import { putCachedImage, releaseCachedImage, takeCachedImage, hasCachedImage } from './imageCache';
import { mediaElementSrc } from './pageFlag';

/** Delays before the first and second retry of a failed load. */
export const RETRY_DELAYS = [500, 1500] as const;
/** How long a frame without a source waits for one before it shows the error panel. */
export const PENDING_MS = 4000;

const stopPress = {
  onPointerDown: (e: React.PointerEvent) => e.stopPropagation(),
  onMouseDown: (e: React.MouseEvent) => e.stopPropagation(),
  onDoubleClick: (e: React.MouseEvent) => e.stopPropagation(),
};

export interface MediaFrameProps {
  kind: 'image' | 'video' | 'audio';
  src: string;
  cacheKey: string | null;
  title: string;
  alt: string;
  onPreview?: () => void;
  /** The language of its panel and player texts: its item's. */
  language: Language;
}

export const MediaFrame = memo(function MediaFrame({ kind, src, cacheKey, title, alt, onPreview, language }: MediaFrameProps) {
  const translate = translatorIn(language);
  const [failed, setFailed] = useState(false);
  const [attempt, setAttempt] = useState(0);
  const [retry, setRetry] = useState(0);
  const [pending, setPending] = useState(src === '');
  // The delay of the retry being waited for.
  const [wait, setWait] = useState<number | null>(null);
  // A new source starts over, in the render that shows it. Done in an effect instead, it would run
  // after the commit that starts the load, and a load failing before that (a refusal answered at
  // once while a large board mounts) would have its retry undone, the frame left on a broken
  // element for good.
  const [loading, setLoading] = useState(src);
  if (loading !== src) {
    setLoading(src);
    setFailed(false);
    setAttempt(0);
    setWait(null);
    setPending(src === '');
  }

  useEffect(() => {
    if (src !== '') return;
    const timer = setTimeout(() => setPending(false), PENDING_MS);
    return () => clearTimeout(timer);
  }, [src]);

  useEffect(() => {
    if (wait === null) return;
    const timer = setTimeout(() => {
      setWait(null);
      setPending(false);
      setRetry((n) => n + 1);
    }, wait);
    return () => clearTimeout(timer);
  }, [wait]);

  const onError = () => {
    const delay = RETRY_DELAYS[attempt];
    if (delay === undefined) {
      setFailed(true);
      setPending(false);
      return;
    }
    setAttempt(attempt + 1);
    setPending(true);
    setWait(delay);
  };

  const cached = kind === 'image' && cacheKey !== null && !failed && hasCachedImage(cacheKey);
  let body: ReactNode;
  if (pending && !cached) {
    body = <div className="media-placeholder" aria-hidden="true" />;
  } else if (!cached && (failed || src === '')) {
    body = (
      <div className="media-error" role="status">
        <span className="media-error-icon" aria-hidden="true">!</span>
        <strong>
          {kind === 'audio'
            ? translate('这个音频暂时无法播放')
            : kind === 'video'
              ? translate('这个视频暂时无法播放')
              : translate('无法显示这张图片')}
        </strong>
        <span>{kind === 'image' ? translate('请检查素材文件是否仍然存在') : translate('可能是当前系统不支持此编码')}</span>
        {src !== '' && (
          <button
            type="button"
            className="media-retry"
            {...stopPress}
            onClick={() => {
              setFailed(false);
              setAttempt(0);
              setPending(false);
              setRetry((n) => n + 1);
            }}
          >
            {translate('重试')}
          </button>
        )}
      </div>
    );
  } else if (kind === 'audio') {
    body = (
      <audio
        key={`${src}#${retry}`}
        className="board-audio"
        src={mediaElementSrc(src)}
        controls
        preload="metadata"
        aria-label={title || translate('音频')}
        onError={onError}
        {...stopPress}
      />
    );
  } else if (kind === 'video') {
    body = <VideoPlayer key={`${src}#${retry}`} src={src} title={title} onError={onError} language={language} />;
  } else {
    body = <CachedImage cacheKey={cacheKey} src={src} retry={retry} alt={alt} onError={onError} onPreview={onPreview} />;
  }
  return <div className={`media-frame media-frame-${kind}`}>{body}</div>;
});

export interface CachedImageProps {
  cacheKey: string | null;
  src: string;
  retry: number;
  alt: string;
  onError: () => void;
  onPreview?: () => void;
}

/** A picture that starts from the cache when it can and swaps in a fresh load without a blank frame. */
export function CachedImage({ cacheKey, src, retry, alt, onError, onPreview }: CachedImageProps) {
  const box = useRef<HTMLDivElement>(null);
  const errorRef = useRef(onError);
  errorRef.current = onError;

  useLayoutEffect(() => {
    const container = box.current!;
    let alive = true;
    let shown: HTMLImageElement | null = null;
    const show = (image: HTMLImageElement) => {
      image.alt = alt;
      image.draggable = false;
      image.className = 'board-image';
      container.replaceChildren(image);
      shown = image;
    };
    const entry = retry === 0 && cacheKey ? takeCachedImage(cacheKey) : undefined;
    if (entry) show(entry.image);
    if (src && (!entry || entry.src !== src)) {
      const image = new Image();
      image.decoding = 'async';
      image.draggable = false;
      image.onerror = () => {
        if (alive && (shown === image || !entry)) errorRef.current();
      };
      if (!entry) {
        image.onload = () => {
          if (alive && shown === image && cacheKey) putCachedImage(cacheKey, image, src);
        };
        image.src = src;
        show(image);
      } else {
        image.src = src;
        image
          .decode()
          .then(() => {
            if (!alive || shown !== entry.image) return;
            if (cacheKey) releaseCachedImage(cacheKey, entry.image);
            show(image);
            if (cacheKey) putCachedImage(cacheKey, image, src);
          })
          .catch(() => undefined);
      }
    } else if (!entry) {
      container.replaceChildren();
    }
    return () => {
      alive = false;
      if (shown && cacheKey) releaseCachedImage(cacheKey, shown);
    };
  }, [cacheKey, src, retry, alt]);

  return (
    <div
      ref={box}
      className="cached-image"
      onDoubleClick={(e) => {
        if (!onPreview) return;
        e.stopPropagation();
        onPreview();
      }}
    />
  );
}

function clock(seconds: number): string {
  const whole = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

export function VideoPlayer({ src, title, onError, language }: { src: string; title: string; onError: () => void; language: Language }) {
  const translate = translatorIn(language);
  const video = useRef<HTMLVideoElement>(null);
  const [playing, setPlaying] = useState(false);
  const [time, setTime] = useState(0);
  const [duration, setDuration] = useState(0);
  const [muted, setMuted] = useState(false);
  const [volume, setVolume] = useState(1);
  const [width, setWidth] = useState(400);
  const frame = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const element = frame.current;
    if (!element || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(([entry]) => setWidth(entry.contentRect.width));
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  const toggle = () => {
    const v = video.current;
    if (!v) return;
    if (v.paused || v.ended) {
      v.play()?.catch((error: unknown) => {
        if (!(error instanceof DOMException && error.name === 'AbortError')) console.warn('video playback failed', error);
      });
    } else {
      v.pause();
    }
  };

  return (
    <div ref={frame} className="video-player">
      <video
        ref={video}
        className="board-video"
        src={mediaElementSrc(src)}
        preload="metadata"
        playsInline
        draggable={false}
        tabIndex={0}
        aria-label={translate('播放或暂停 {v0}', { v0: title })}
        onError={onError}
        onPlay={() => setPlaying(true)}
        onPause={() => setPlaying(false)}
        onEnded={() => setPlaying(false)}
        onTimeUpdate={(e) => setTime(e.currentTarget.currentTime)}
        onLoadedMetadata={(e) => setDuration(Number.isFinite(e.currentTarget.duration) ? e.currentTarget.duration : 0)}
        onDurationChange={(e) => setDuration(Number.isFinite(e.currentTarget.duration) ? e.currentTarget.duration : 0)}
        onVolumeChange={(e) => {
          setMuted(e.currentTarget.muted);
          setVolume(e.currentTarget.volume);
        }}
        onKeyDown={(e) => {
          if ((e.key === ' ' || e.key === 'Enter') && !e.currentTarget.controls) {
            e.preventDefault();
            if (!e.repeat) toggle();
          }
        }}
      />
      <div className="video-bar" {...stopPress}>
        <button type="button" className="video-play" aria-label={playing ? translate('暂停视频') : translate('播放视频')} onClick={toggle}>
          {playing ? '❚❚' : '▶'}
        </button>
        <input
          type="range"
          className="video-seek"
          min={0}
          max={duration}
          step="any"
          value={Math.min(time, duration)}
          disabled={duration === 0}
          aria-valuetext={`${clock(time)} / ${clock(duration)}`}
          onChange={(e) => {
            if (video.current) video.current.currentTime = Number(e.target.value);
          }}
        />
        {width > 80 && (
          <button
            type="button"
            className="video-mute"
            aria-label={muted ? translate('取消静音') : translate('静音')}
            onClick={() => {
              const v = video.current;
              if (!v) return;
              if (v.muted) {
                v.muted = false;
                if (v.volume === 0) v.volume = 1;
              } else {
                v.muted = true;
              }
            }}
          >
            {muted ? '×' : '♪'}
          </button>
        )}
        {width > 145 && (
          <input
            type="range"
            className="video-volume"
            min={0}
            max={1}
            step={0.01}
            value={muted ? 0 : volume}
            aria-label={translate('音量')}
            onChange={(e) => {
              const v = video.current;
              if (!v) return;
              v.volume = Number(e.target.value);
              v.muted = false;
            }}
          />
        )}
      </div>
    </div>
  );
}

/** Plays a paused video and pauses a playing one (a short press on a video item). */
export function toggleVideo(v: HTMLVideoElement): void {
  if (v.paused || v.ended) {
    v.play()?.catch((error: unknown) => {
      if (!(error instanceof DOMException && error.name === 'AbortError')) console.warn('video playback failed', error);
    });
  } else {
    v.pause();
  }
}
