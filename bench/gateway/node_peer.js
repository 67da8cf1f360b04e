// The gateway a plant engineer writes in an afternoon, the peer of
// fieldlink-gateway in gateway_bench: npm's modbus-serial polls each device's
// supply voltage (holding register 0, unit 1) over Modbus TCP, and npm's mqtt
// publishes every reading at QoS 1, all on Node's one event loop.
//
//   node node_peer.js BROKER_PORT SITE PERIOD_MS HOST:PORT...
//
// One device per HOST:PORT (repeat an endpoint for several devices on it);
// PERIOD_MS 0 polls back to back. It prints "ready" once every device is
// connected and runs until it is ended (SIGTERM).
'use strict';
const ModbusRTU = require('modbus-serial');
const mqtt = require('mqtt');

const [brokerPort, site, periodText, ...endpoints] = process.argv.slice(2);
const period = Number(periodText);
const broker = mqtt.connect(`mqtt://127.0.0.1:${brokerPort}`, {
  clientId: `node-peer-${process.pid}`,
  clean: true,
});

// Microseconds since the epoch, finer than Date.now().
const nowUs = () => Math.round((performance.timeOrigin + performance.now()) * 1000);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function pollDevice(name, endpoint) {
  const [host, port] = endpoint.split(':');
  const client = new ModbusRTU();
  await client.connectTCP(host, { port: Number(port) });
  client.setID(1);
  client.setTimeout(500);
  return async function loop() {
    let seq = 0;
    let due = Date.now();
    for (;;) {
      try {
        const reply = await client.readHoldingRegisters(0, 1);
        const payload = JSON.stringify({ seq: ++seq, time_us: nowUs(), raw: reply.data[0] });
        broker.publish(`fieldlink/${site}/${name}/vcc`, payload, { qos: 1 });
      } catch (error) {
        console.error(`${name}: ${error.message}`);
        await sleep(500);
      }
      if (period > 0) {
        due += period;
        const wait = due - Date.now();
        if (wait > 0) await sleep(wait);
        else due = Date.now();
      }
    }
  };
}

broker.on('error', (error) => console.error(`broker: ${error.message}`));
broker.once('connect', async () => {
  const loops = await Promise.all(endpoints.map((e, i) => pollDevice(`d${i}`, e)));
  console.log('ready');
  loops.forEach((loop) => loop());
});
process.on('SIGTERM', () => process.exit(0));
