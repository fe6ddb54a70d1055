// A Node gRPC server with server reflection for the gRPC client's tests: the
// greeter and clock services of greeter.proto beside it, on 127.0.0.1.
// Usage: node server.js PORT
'use strict';
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');
const { ReflectionService } = require('@grpc/reflection');

const [port] = process.argv.slice(2);
const protoDir = __dirname;
const definition = protoLoader.loadSync('greeter.proto', {
  includeDirs: [protoDir],
  longs: String,
  enums: String,
  defaults: false,
});
const pkg = grpc.loadPackageDefinition(definition).quorvy.peer;

const server = new grpc.Server();
server.addService(pkg.Greeter.service, {
  SayHello(call, callback) {
    const name = call.request.name || '';
    const reply = { count: call.request.times || '0' };
    if (name) {
      reply.message = `Hello, ${name}`;
      reply.mood = 'HAPPY';
    }
    callback(null, reply);
  },
  LookUp(call, callback) {
    callback({ code: grpc.status.NOT_FOUND, details: call.request.name ? 'no such user' : '' });
  },
  Count(call) {
    const n = call.request.n || 0;
    if (n < 0) {
      call.emit('error', { code: grpc.status.INVALID_ARGUMENT, details: 'n must not be negative' });
      return;
    }
    for (let i = 1; i <= n; i++) call.write({ n: String(i), note: 'tick' });
    if (call.request.fail) call.emit('error', { code: grpc.status.ABORTED, details: 'gave up' });
    else call.end();
  },
  Hang() {},
});
server.addService(pkg.Clock.service, {
  Now(call, callback) {
    callback(null, call.request);
  },
});
new ReflectionService(definition).addToServer(server);

server.bindAsync(`127.0.0.1:${port}`, grpc.ServerCredentials.createInsecure(), (err) => {
  if (err) {
    console.error(err);
    process.exit(1);
  }
});
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => server.forceShutdown() || process.exit(0));
