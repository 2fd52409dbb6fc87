import { act, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { installShell } from '../bridge/flag';
import { fakeShell } from '../../testing/fakeShell';
import { currentLanguage, onLanguageChange, setLanguage } from './current';
import { detectLanguage, detectLanguageWith, type DetectionEnvironment } from './detect';
import { readSignInHint, readStoredLanguage, readUsedBefore } from './environment';
import { firstLanguageOf, languageFromTag, resolveLanguage, type Language, type LanguageSources } from './languages';
import { isUserFacingText, translate, translateNativeError } from './translate';
import { useLanguage } from './useLanguage';

afterEach(() => {
  setLanguage('zh-CN');
  installShell(undefined);
  localStorage.clear();
});

describe('languageFromTag', () => {
  it.each([
    ['zh_Hant_TW', 'zh-TW'],
    ['zh-HK', 'zh-TW'],
    ['ZH-MO', 'zh-TW'],
    ['zh-tw', 'zh-TW'],
    ['zh-Hant', 'zh-TW'],
    ['zh', 'zh-CN'],
    ['zh-Hans-SG', 'zh-CN'],
    ['zh-CN', 'zh-CN'],
    ['zh-twx', 'zh-CN'],
    [' zh-TW ', 'zh-TW'],
    ['fr-FR', 'en'],
    ['de', 'en'],
    ['en_US', 'en'],
    ['yue-HK', 'en'],
    ['C', undefined],
    ['', undefined],
    ['english', undefined],
    ['1a', undefined],
  ])('%j gives %j', (tag, language) => {
    expect(languageFromTag(tag)).toBe(language);
  });

  it('takes the first list entry that is a language tag', () => {
    expect(firstLanguageOf(['C', '', 'zh-HK', 'en'])).toBe('zh-TW');
    expect(firstLanguageOf(['POSIX1'])).toBeUndefined();
    expect(firstLanguageOf([])).toBeUndefined();
  });
});

describe('resolveLanguage', () => {
  const none: LanguageSources = { usedBefore: false, system: [] };
  it.each<[string, Partial<LanguageSources>, Language]>([
    ['stored wins', { stored: 'en', install: 'zh-TW', usedBefore: true, signIn: 'zh', system: ['zh-CN'] }, 'en'],
    ['install next', { install: 'zh-TW', usedBefore: true, signIn: 'en' }, 'zh-TW'],
    ['used before means Simplified Chinese', { usedBefore: true, signIn: 'en', system: ['en-US'] }, 'zh-CN'],
    ['sign-in hint en', { signIn: 'en', system: ['zh-TW'] }, 'en'],
    ['hint zh and a Traditional system', { signIn: 'zh', system: ['zh-TW', 'en'] }, 'zh-TW'],
    ['hint zh and an English system', { signIn: 'zh', system: ['en-US'] }, 'zh-CN'],
    ['hint zh and no system', { signIn: 'zh' }, 'zh-CN'],
    ['system list', { system: ['C', 'zh-Hant-HK'] }, 'zh-TW'],
    ['other system languages are English', { system: ['ja-JP', 'zh-CN'] }, 'en'],
    ['nothing known', {}, 'en'],
  ])('%s', (_name, sources, expected) => {
    expect(resolveLanguage({ ...none, ...sources })).toBe(expected);
  });
});

describe('page storage', () => {
  it('reads the stored language only from a readable preferences record', () => {
    expect(readStoredLanguage()).toBeUndefined();
    localStorage.setItem('orvel-preferences-v1', JSON.stringify({ language: 'zh-TW', theme: 'dark' }));
    expect(readStoredLanguage()).toBe('zh-TW');
    localStorage.setItem('orvel-preferences-v1', JSON.stringify({ language: 'zh-Hant' }));
    expect(readStoredLanguage()).toBeUndefined();
    localStorage.setItem('orvel-preferences-v1', '{broken');
    expect(readStoredLanguage()).toBeUndefined();
    const failing = { getItem: () => { throw new Error('denied'); }, key: () => null, length: 0 };
    expect(readStoredLanguage(failing)).toBeUndefined();
  });

  it('reads the sign-in hint', () => {
    expect(readSignInHint()).toBeUndefined();
    localStorage.setItem('kelpdawn.auth.language', 'zh');
    expect(readSignInHint()).toBe('zh');
    localStorage.setItem('kelpdawn.auth.language', 'zh-CN');
    expect(readSignInHint()).toBeUndefined();
  });

  it('tells whether the interface kept records here before', () => {
    expect(readUsedBefore()).toBe(false);
    localStorage.setItem('orvel-preferences-v1', '{}');
    localStorage.setItem('kelpdawn.auth.language', 'en');
    localStorage.setItem('other-app', 'x');
    expect(readUsedBefore()).toBe(false);
    localStorage.setItem('orvel-emergency-v1', '{}');
    expect(readUsedBefore()).toBe(true);
    localStorage.clear();
    localStorage.setItem('kelpdawn-sync-diagnostics:v1', '[]');
    expect(readUsedBefore()).toBe(true);
    const failing = { getItem: () => null, key: () => { throw new Error('denied'); }, length: 1 };
    expect(readUsedBefore(failing)).toBe(false);
  });
});

describe('current language', () => {
  it('tells listeners about changes, sets the page language and ignores repeats', () => {
    const heard: Language[] = [];
    const stop = onLanguageChange((language) => heard.push(language));
    setLanguage('en');
    setLanguage('en');
    setLanguage('zh-TW');
    stop();
    setLanguage('zh-CN');
    expect(heard).toEqual(['en', 'zh-TW']);
    expect(currentLanguage()).toBe('zh-CN');
    expect(document.documentElement.lang).toBe('zh-CN');
    setLanguage('en');
    expect(document.documentElement.lang).toBe('en');
  });

  it('redraws views that use the language', () => {
    function Title() {
      useLanguage();
      return <h1>{translate('我的第一个画布')}</h1>;
    }
    render(<Title />);
    expect(screen.getByRole('heading').textContent).toBe('我的第一个画布');
    act(() => setLanguage('en'));
    expect(screen.getByRole('heading').textContent).toBe('My first canvas');
    act(() => setLanguage('zh-TW'));
    expect(screen.getByRole('heading').textContent).toBe('我的第一個畫布');
  });
});

describe('translate', () => {
  it('looks the source text up in the current language and fills placeholders', () => {
    const source = '正在{action}：第 {index} 项，共 {total} 项 · {name}';
    const values = { action: '导出', index: 2, total: 5, name: 'a.png' };
    expect(translate(source, values)).toBe('正在导出：第 2 项，共 5 项 · a.png');
    setLanguage('zh-TW');
    expect(translate(source, values)).toBe('正在导出：第 2 項，共 5 項 · a.png');
    setLanguage('en');
    expect(translate(source, values)).toBe('导出: 2 of 5 · a.png');
    expect(translate('{seconds} 秒后可重发', { seconds: 30 })).toBe('Resend in 30s');
  });

  it('shows missing texts as written and keeps placeholders the values lack', () => {
    setLanguage('en');
    expect(translate('没有这条文字 {name}')).toBe('没有这条文字 {name}');
    expect(translate('图片下载失败（{v0}）。', {})).toBe('Image download failed ({v0}).');
    expect(translate('图片下载失败（{v0}）。', { v0: '{v0}$&' })).toBe('Image download failed ({v0}$&).');
    // Only own members of the values fill placeholders; table lookups ignore inherited names too.
    expect(translate('{toString}', {})).toBe('{toString}');
    expect(translate('constructor')).toBe('constructor');
  });
});

describe('translateNativeError', () => {
  const nested = '后台存储任务失败：无法读取素材：No such file (os error 2)';

  it('translates nested native errors', () => {
    expect(translateNativeError(nested)).toBe(nested);
    setLanguage('en');
    expect(translateNativeError(nested)).toBe('Background storage failed: Could not read media: No such file (os error 2)');
    setLanguage('zh-TW');
    expect(translateNativeError(nested)).toBe('背景儲存任務失敗：無法讀取素材：No such file (os error 2)');
  });

  it('matches the whole text, across lines, and fills every placeholder', () => {
    setLanguage('en');
    expect(translateNativeError(new Error('无法复制素材 a：b.png：磁盘\n已满'))).toBe('Could not copy a: b.png：磁盘\n已满');
    expect(translateNativeError('网站未提供图片（HTTP 404）')).toBe('Website did not provide an image (HTTP 404)');
    expect(translateNativeError('无法启动岚苇')).toBe('Could not start KelpDawn');
    expect(translateNativeError('无法启动岚苇！')).toBe('无法启动岚苇！');
    expect(translateNativeError('数据缺少数值字段 zoom')).toBe('Missing numeric field: zoom');
  });

  it('translates the error inside {error}', () => {
    const text = '无法读写本地数据库，请保留数据目录并检查磁盘空间：disk I/O error。没有可用的恢复快照，原始数据库已保留。';
    setLanguage('en');
    expect(translateNativeError(text)).toBe(
      'Could not access the local database. Preserve the data folder and check disk space: disk I/O error. No recovery snapshot is available. The original database has been preserved.',
    );
    expect(translateNativeError('本地数据库完整性检查未通过。请先备份数据目录，不要删除数据库。。没有可用的恢复快照，原始数据库已保留。')).toBe(
      'Local database integrity check failed. Back up the data folder; do not delete the database.. No recovery snapshot is available. The original database has been preserved.',
    );
  });

  it('leaves unknown texts and values as they are', () => {
    setLanguage('en');
    expect(translateNativeError('cloud_http_500')).toBe('cloud_http_500');
    expect(translateNativeError('某个未知错误')).toBe('某个未知错误');
    expect(translateNativeError(42)).toBe('42');
    expect(translateNativeError(null)).toBe('null');
  });
});

describe('isUserFacingText', () => {
  it.each([
    ['Invalid file name', true],
    ['任何中文', true],
    ['mixed 画 text', true],
    ['cloud_http_500', false],
    ['Could not read media: permission denied', true],
    ['Missing numeric field: zoom', true],
    ['Resend in 30s', true],
    ['Background storage failed', false],
    ['', false],
  ])('%j gives %j', (text, expected) => {
    expect(isUserFacingText(text)).toBe(expected);
  });
});

describe('language detection', () => {
  function environment(replies: Record<string, unknown>, overrides: Partial<DetectionEnvironment> = {}) {
    const calls: string[] = [];
    const invoke = async (command: string) => {
      calls.push(command);
      const reply = replies[command];
      if (reply instanceof Error) throw reply;
      return reply;
    };
    const env: DetectionEnvironment = {
      invoke,
      stored: () => undefined,
      usedBefore: () => false,
      signIn: () => undefined,
      browserLanguages: () => ['en-US'],
      ...overrides,
    };
    return { env, calls };
  }

  it('uses a stored language without asking the native side', async () => {
    const { env, calls } = environment({}, { stored: () => 'zh-TW' });
    await expect(detectLanguageWith(env)).resolves.toBe('zh-TW');
    expect(calls).toEqual([]);
  });

  it('uses the install language and then skips the system language', async () => {
    const { env, calls } = environment({ get_install_language: 'zh-TW', get_system_language: 'en' });
    await expect(detectLanguageWith(env)).resolves.toBe('zh-TW');
    expect(calls).toEqual(['get_install_language']);
  });

  it.each<[string, Record<string, unknown>, Language]>([
    ['system language first', { get_install_language: null, get_system_language: 'zh-Hant-TW' }, 'zh-TW'],
    ['install reply that is not a language', { get_install_language: 'zh-HK', get_system_language: 'zh-HK' }, 'zh-TW'],
    ['failed reads fall back to the browser', { get_install_language: new Error('x'), get_system_language: new Error('y') }, 'en'],
    ['malformed system reply', { get_install_language: null, get_system_language: 'zh TW' }, 'en'],
    ['system reply too short', { get_install_language: null, get_system_language: 'z' }, 'en'],
    ['system reply not text', { get_install_language: null, get_system_language: 7 }, 'en'],
  ])('%s', async (_name, replies, expected) => {
    const { env } = environment(replies);
    await expect(detectLanguageWith(env)).resolves.toBe(expected);
  });

  it('puts the system language before the browser languages', async () => {
    const { env } = environment(
      { get_install_language: null, get_system_language: 'en-GB' },
      { signIn: () => 'zh', browserLanguages: () => ['zh-TW'] },
    );
    await expect(detectLanguageWith(env)).resolves.toBe('zh-CN');
  });

  it('runs once per page through the native bridge', async () => {
    const shell = fakeShell({ get_install_language: () => 'en', get_system_language: () => null });
    installShell(shell);
    const first = detectLanguage();
    expect(detectLanguage()).toBe(first);
    await expect(first).resolves.toBe('en');
    expect(shell.calls.map((call) => call.command)).toEqual(['cloud_auth_metadata', 'get_install_language']);
  });
});
