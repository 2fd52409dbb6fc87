// Canvas packages and media export.
export * from './fileNames';
export * from './packages';
export * from './flows';
