// The welcome canvas's fixed texts, one set per interface language. They are written word for
// word into the canvas and are part of recognising an untouched welcome canvas on every device,
// so they are not run through the translation tables.
import type { Language } from '../../base/i18n/languages';

export type WelcomeCard = 'drag' | 'devices' | 'together';

export const WELCOME_CARDS: readonly WelcomeCard[] = ['drag', 'devices', 'together'];

/** The built-in picture of each card, served under "welcome/". */
export const WELCOME_IMAGES: Readonly<Record<WelcomeCard, { file: string; mime: string }>> = {
  drag: { file: 'welcome-drag-desktop.gif', mime: 'image/gif' },
  devices: { file: 'welcome-devices.webp', mime: 'image/webp' },
  together: { file: 'welcome-together.webp', mime: 'image/webp' },
};

export interface WelcomeTexts {
  name: string;
  label: string;
  title: string;
  subtitle: string;
  cards: Readonly<Record<WelcomeCard, { title: string; body: string }>>;
  tryLabel: string;
  tips: readonly [string, string, string];
}

export const WELCOME_TEXTS: Readonly<Record<Language, WelcomeTexts>> = {
  'zh-CN': {
    name: '欢迎来到岚苇',
    label: '欢迎来到岚苇',
    title: '收集灵感，摆在一张画布上',
    subtitle: '这张画布可以随便动。看完了，删掉它就好。',
    cards: {
      drag: { title: '拖进来，就收好', body: '在网页或别的软件里看到喜欢的图，拖到屏幕边的小圆标上，它就出现在画布里。' },
      devices: { title: '换台设备，接着做', body: 'Windows、Mac 和网页，登录同一个账号，画布自动同步。' },
      together: { title: '发个链接，一起看', body: '把画布链接发给别人就能看。' },
    },
    tryLabel: '试试看',
    tips: ['双击空白处写字', '拖动卡片调整位置', '滚轮缩放画布'],
  },
  'zh-TW': {
    name: '歡迎來到岚苇',
    label: '歡迎來到岚苇',
    title: '收集靈感，擺在一張畫布上',
    subtitle: '這張畫布可以隨便動。看完了，刪掉它就好。',
    cards: {
      drag: { title: '拖進來，就收好', body: '在網頁或別的軟體裡看到喜歡的圖，拖到螢幕邊的小圓標上，它就出現在畫布裡。' },
      devices: { title: '換台裝置，接著做', body: 'Windows、Mac 和網頁，登入同一個帳號，畫布自動同步。' },
      together: { title: '傳個連結，一起看', body: '把畫布連結傳給別人就能看。' },
    },
    tryLabel: '試試看',
    tips: ['雙擊空白處寫字', '拖動卡片調整位置', '滾輪縮放畫布'],
  },
  en: {
    name: 'Welcome to KelpDawn',
    label: 'Welcome to KelpDawn',
    title: 'Collect what inspires you, on one canvas',
    subtitle: 'Move anything here. Delete this canvas when you are done.',
    cards: {
      drag: { title: 'Drag it in, it is kept', body: 'See an image you like in a browser or another app? Drop it on the small button at the edge of your screen.' },
      devices: { title: 'Pick up on any device', body: 'Windows, Mac and the web: sign in with one account and your canvases stay in sync.' },
      together: { title: 'Share a link, look together', body: 'Send a canvas link for others to view.' },
    },
    tryLabel: 'Try it',
    tips: ['Double-click to write', 'Drag cards to move them', 'Scroll to zoom'],
  },
};

export const WELCOME_NAMES: ReadonlySet<string> = new Set(Object.values(WELCOME_TEXTS).map((texts) => texts.name));
