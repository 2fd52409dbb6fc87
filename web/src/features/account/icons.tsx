// Small line icons of the account views.
const common = { width: 16, height: 16, viewBox: '0 0 16 16', 'aria-hidden': true, fill: 'none', stroke: 'currentColor', strokeWidth: 1.5, strokeLinecap: 'round', strokeLinejoin: 'round' } as const;

export function PersonIcon() {
  return (
    <svg {...common}>
      <circle cx="8" cy="5.5" r="2.75" />
      <path d="M2.75 13.5c.6-2.6 2.7-4 5.25-4s4.65 1.4 5.25 4" />
    </svg>
  );
}

export function OfflineIcon() {
  return (
    <svg {...common}>
      <path d="M2 2l12 12M4.2 6.2A6.7 6.7 0 0 0 1.5 7.6M7 4.6a9 9 0 0 1 7.5 3M5.9 9.2a3.7 3.7 0 0 1 4.2-.1M8 12.2h.01" />
    </svg>
  );
}

export function SignOutIcon() {
  return (
    <svg {...common}>
      <path d="M6 2.75H3.5a1 1 0 0 0-1 1v8.5a1 1 0 0 0 1 1H6M10.5 5l3 3-3 3M13.25 8H6" />
    </svg>
  );
}
