// A mail sink for the tests that make the service send mail.
import net from 'node:net';

// A mail sink on 127.0.0.2 that accepts every message and keeps its text.
export function startSink() {
  const mails = [];
  const waiting = [];
  const server = net.createServer((sock) => {
    sock.setEncoding('utf8');
    let buf = '';
    let data = null;
    sock.write('220 sink.test ESMTP\r\n');
    sock.on('data', (chunk) => {
      buf += chunk;
      for (;;) {
        if (data !== null) {
          const end = buf.indexOf('\r\n.\r\n');
          if (end < 0) return;
          data += buf.slice(0, end);
          buf = buf.slice(end + 5);
          mails.push(data);
          data = null;
          waiting.splice(0).forEach((w) => w());
          sock.write('250 queued\r\n');
          continue;
        }
        const eol = buf.indexOf('\r\n');
        if (eol < 0) return;
        const line = buf.slice(0, eol);
        buf = buf.slice(eol + 2);
        const verb = line.slice(0, 4).toUpperCase();
        if (verb === 'EHLO' || verb === 'HELO') sock.write('250 sink.test\r\n');
        else if (verb === 'DATA') {
          data = '';
          sock.write('354 go on\r\n');
        } else if (verb === 'QUIT') {
          sock.end('221 bye\r\n');
          return;
        } else sock.write('250 ok\r\n');
      }
    });
    sock.on('error', () => {});
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.2', () =>
      resolve({
        port: server.address().port,
        mails,
        // Resolves to the n-th mail (from 1) once it arrived.
        async nth(n) {
          while (mails.length < n) await new Promise((r) => waiting.push(r));
          return mails[n - 1];
        },
        close: () => new Promise((r) => server.close(r)),
      }),
    );
  });
}
