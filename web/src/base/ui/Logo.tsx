// The product mark: a reed bending over a dawn sun that rises out of water.
import { useId } from 'react';

export function Logo({ size = 56, className }: { size?: number; className?: string }) {
  const clip = useId();
  return (
    <svg className={className} width={size} height={size} viewBox="0 0 64 64" aria-hidden="true" focusable="false">
      <defs>
        <clipPath id={clip}>
          <rect x="2" y="2" width="60" height="60" rx="16" />
        </clipPath>
      </defs>
      <g clipPath={`url(#${clip})`}>
        <rect x="0" y="0" width="64" height="64" fill="#2fac6c" />
        <circle cx="40" cy="41" r="13" fill="#ffd98a" />
        <path d="M0 44c8 0 10-3 16-3s8 3 16 3 10-3 16-3 8 3 16 3v20H0z" fill="#1f7a49" />
        <path d="M0 52c8 0 10-3 16-3s8 3 16 3 10-3 16-3 8 3 16 3v12H0z" fill="#17613a" />
      </g>
      <path d="M23 52C21 38 23 24 32 12" fill="none" stroke="#fff" strokeWidth="3.2" strokeLinecap="round" />
      <path d="M23.2 36c-6.5-1.5-10-5.5-11.2-11.5 5.8.8 10 4.6 11.2 11.5z" fill="#fff" />
      <path d="M26.3 27c3.8-5.4 8.8-8 14.7-8.2-2.3 5.6-7.4 8.6-14.7 8.2z" fill="#fff" />
    </svg>
  );
}
