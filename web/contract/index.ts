// What the interface and the cloud service share by name (@kelpdawn/contract): the shape of a
// canvas, live operations and their application, and the routes of the service.
export * from './canvas';
export * from './liveOperations';
export * from './routes';
