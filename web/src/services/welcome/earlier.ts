// The welcome canvas of the program's first releases: a note with the main features, three
// photographs and a card linking to the product's page. Canvases made from it are still around on
// accounts, and an untouched one is as disposable as an untouched current welcome canvas, so its
// layout is kept here exactly as those releases built it.
import type { Language } from '../../base/i18n/languages';
import type { CanvasItem } from '../../base/model/document';
import { WELCOME_TEXTS } from './texts';

export const EARLIER_PHOTOS = [
  { file: 'welcome-photo-shore.jpg', mime: 'image/jpeg' },
  { file: 'welcome-photo-reeds.jpg', mime: 'image/jpeg' },
  { file: 'welcome-photo-dawn.jpg', mime: 'image/jpeg' },
] as const;

/** Which of the three photographs were imported into the canvas. */
export type EarlierPhotos = readonly boolean[];

const EARLIER_TEXTS: Readonly<Record<Language, { note: string; photos: readonly [string, string, string]; link: string }>> = {
  'zh-CN': {
    note: '欢迎来到岚苇\n\n• 拖入图片、视频、音频和网址\n• 在画布上自由摆放、缩放\n• 登录后在多台设备间同步\n• 导出画布包，随时备份',
    photos: ['海岸', '芦苇', '晨光'],
    link: '岚苇官网',
  },
  'zh-TW': {
    note: '歡迎來到岚苇\n\n• 拖入圖片、影片、音訊和網址\n• 在畫布上自由擺放、縮放\n• 登入後在多台裝置間同步\n• 匯出畫布包，隨時備份',
    photos: ['海岸', '蘆葦', '晨光'],
    link: '岚苇官網',
  },
  en: {
    note: 'Welcome to KelpDawn\n\n• Drop in images, video, audio and links\n• Arrange and zoom freely on the canvas\n• Sign in to sync across devices\n• Export canvas packages as backups',
    photos: ['Shore', 'Reeds', 'Dawn'],
    link: 'KelpDawn website',
  },
};

const PRODUCT_PAGE = 'https://kelpdawn.app/';
const EPOCH = '2024-01-01T00:00:00.000Z';

/** The earlier welcome canvas's items in one language with the imported photographs. */
export function buildEarlierWelcome(language: Language, photos: EarlierPhotos): CanvasItem[] {
  const texts = EARLIER_TEXTS[language];
  const items: CanvasItem[] = [
    {
      id: 'note',
      type: 'text',
      textStyle: 'note',
      title: WELCOME_TEXTS[language].name,
      x: 0,
      y: 0,
      width: 320,
      height: 260,
      content: texts.note,
      color: 'yellow',
      textColor: '#000000',
      fill: '#ffffff',
      fontSize: 15,
      createdAt: EPOCH,
    },
  ];
  EARLIER_PHOTOS.forEach((photo, index) => {
    if (!photos[index]) return;
    items.push({
      id: `photo-${index}`,
      type: 'image',
      title: texts.photos[index],
      x: 360 + index * 260,
      y: 0,
      width: 240,
      height: 160,
      assetId: `photo-${index}`,
      assetName: photo.file,
      mime: photo.mime,
      createdAt: EPOCH,
    });
  });
  items.push({
    id: 'link',
    type: 'link',
    title: texts.link,
    x: 360,
    y: 200,
    width: 320,
    height: 300,
    url: PRODUCT_PAGE,
    linkTitle: texts.link,
    linkPreviewUrl: PRODUCT_PAGE,
    createdAt: EPOCH,
  });
  return items;
}
