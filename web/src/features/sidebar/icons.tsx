// Small line icons of the sidebar and the top bar, drawn in the current text colour.
import type { ReactNode } from 'react';

function Icon({ children, size = 16 }: { children: ReactNode; size?: number }) {
  return (
    <svg className="sb-icon" width={size} height={size} viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.4" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      {children}
    </svg>
  );
}

export const CloudIcon = () => <Icon><path d="M4.5 12.5h7a3 3 0 0 0 .4-6 4 4 0 0 0-7.6 1A2.5 2.5 0 0 0 4.5 12.5Z" /></Icon>;
export const DeviceIcon = () => <Icon><rect x="2" y="3" width="12" height="8" rx="1" /><path d="M5.5 13.5h5" /></Icon>;
export const PlusIcon = () => <Icon><path d="M8 3v10M3 8h10" /></Icon>;
export const ChevronIcon = () => <Icon size={12}><path d="m4 6 4 4 4-4" /></Icon>;
export const SidebarIcon = () => <Icon><rect x="2" y="3" width="12" height="10" rx="2" /><path d="M6 3v10" /></Icon>;
export const SunIcon = () => <Icon><circle cx="8" cy="8" r="3" /><path d="M8 1.5v1.5M8 13v1.5M1.5 8H3M13 8h1.5M3.4 3.4l1 1M11.6 11.6l1 1M3.4 12.6l1-1M11.6 4.4l1-1" /></Icon>;
export const MoonIcon = () => <Icon><path d="M13 9.5A5.5 5.5 0 0 1 6.5 3a5.5 5.5 0 1 0 6.5 6.5Z" /></Icon>;
export const GearIcon = () => <Icon><circle cx="8" cy="8" r="2.2" /><path d="M8 1.8v1.6M8 12.6v1.6M1.8 8h1.6M12.6 8h1.6M3.6 3.6l1.1 1.1M11.3 11.3l1.1 1.1M3.6 12.4l1.1-1.1M11.3 4.7l1.1-1.1" /></Icon>;
export const ExpandIcon = () => <Icon><path d="M2.5 6V2.5H6M10 2.5h3.5V6M13.5 10v3.5H10M6 13.5H2.5V10" /></Icon>;
export const PinIcon = () => <Icon><path d="M6 2.5h4M7 2.5v4L4.5 9h7L9 6.5v-4M8 9v4.5" /></Icon>;
export const BubbleIcon = () => <Icon><circle cx="8" cy="8" r="5.5" /><path d="M8 5.5v5M5.5 8h5" /></Icon>;
export const CheckIcon = () => <Icon><path d="m3.5 8.5 3 3 6-7" /></Icon>;
export const AlertIcon = () => <Icon><path d="M8 2 1.8 13h12.4L8 2Z" /><path d="M8 6.5v3M8 11.5v.01" /></Icon>;
export const UndoIcon = () => <Icon><path d="M5.5 4 2.5 7l3 3" /><path d="M2.5 7h7a4 4 0 0 1 0 8H7" /></Icon>;
export const RedoIcon = () => <Icon><path d="m10.5 4 3 3-3 3" /><path d="M13.5 7h-7a4 4 0 0 0 0 8H9" /></Icon>;
export const ShareIcon = () => <Icon><circle cx="4" cy="8" r="1.8" /><circle cx="12" cy="3.8" r="1.8" /><circle cx="12" cy="12.2" r="1.8" /><path d="m5.6 7.1 4.8-2.4M5.6 8.9l4.8 2.4" /></Icon>;
export const SearchIcon = () => <Icon><circle cx="7" cy="7" r="4.5" /><path d="m10.5 10.5 3 3" /></Icon>;
export const CloseIcon = () => <Icon size={14}><path d="m4 4 8 8M12 4l-8 8" /></Icon>;
export const ImportIcon = () => <Icon><path d="M8 2.5v8M5 7.5l3 3 3-3M2.5 12.5v1h11v-1" /></Icon>;
export const HelpIcon = () => <Icon><circle cx="8" cy="8" r="6" /><path d="M6.3 6.2a1.8 1.8 0 1 1 2.4 1.7c-.5.2-.7.6-.7 1.1v.4M8 11.5v.01" /></Icon>;
export const PeopleIcon = () => <Icon><circle cx="6" cy="5.5" r="2.3" /><path d="M2 13.5a4 4 0 0 1 8 0M10.5 3.4a2.3 2.3 0 0 1 0 4.3M12 9.8a4 4 0 0 1 2 3.7" /></Icon>;
export const Spinner = () => <span className="sb-spinner" aria-hidden="true" />;
