// The npm oauth2-mock-server as an OAuth2 authorization server for the token component's tests.
//   node oauth2-peer.mjs KEY CERT     (https; KEY and CERT are PEM files)
// Prints "LISTENING <port>" when ready. Every token request is printed as one line
//   TOKENREQ {"body":{...decoded form...},"authorization":"..."}
// Behaviour chosen by the request's client_id: "bad-client" gets 400 invalid_client,
// "short-lived" gets expires_in 30, "no-token" gets a 200 without access_token.
import { OAuth2Server } from 'oauth2-mock-server';

const [key, cert] = process.argv.slice(2);
const server = new OAuth2Server(key, cert);
await server.issuer.keys.generate('RS256');
server.service.on('beforeResponse', (response, req) => {
  process.stdout.write('TOKENREQ ' + JSON.stringify({ body: req.body, authorization: req.headers['authorization'] || '' }) + '\n');
  const id = req.body.client_id;
  if (id === 'bad-client') {
    response.statusCode = 400;
    response.body = { error: 'invalid_client', error_description: 'Client authentication failed' };
  } else if (id === 'short-lived') {
    response.body.expires_in = 30;
  } else if (id === 'no-token') {
    response.body = { token_type: 'Bearer' };
  }
});
await server.start(0, '127.0.0.1');
process.stdout.write(`LISTENING ${server.address().port}\n`);
