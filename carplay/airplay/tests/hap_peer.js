// An independent controller of pair-setup, pair-verify and the sealed HTTP framing: hap-controller's
// pairing-protocol and HTTP-connection modules (npm, installed by scripts/setup), nothing else of
// it. Prints one JSON object.
//   node hap_peer.js ADDRESS%IF PORT CODE ACCESSORY_KEY_HEX
const PairingProtocol = require("hap-controller/lib/protocol/pairing-protocol");
const HttpConnection = require("hap-controller/lib/transport/ip/http-connection").default;

const TLV8 = "application/pairing+tlv8";

async function main() {
  const [address, port, code, keyHex] = process.argv.slice(2);
  const out = {};
  const pp = new PairingProtocol.default();
  const setup = new HttpConnection(address, Number(port));
  let r = await setup.post("/pair-setup",
                           await pp.buildPairSetupM1(PairingProtocol.PairMethods.PairSetup), TLV8);
  const m2 = await pp.parsePairSetupM2(r.body);
  r = await setup.post("/pair-setup", await pp.buildPairSetupM3(m2, code), TLV8);
  await pp.parsePairSetupM4(r.body);  // checks the accessory's SRP proof
  r = await setup.post("/pair-setup", await pp.buildPairSetupM5(), TLV8);
  await pp.parsePairSetupM6(r.body);  // opens M6 and checks the accessory's signature
  const data = pp.getLongTermData();
  out.paired = true;
  out.accessory_key_matches = data.AccessoryLTPK.toLowerCase() === keyHex.toLowerCase();
  setup.close();

  // A new connection: pair-verify, then /info sealed in frames.
  const c = new HttpConnection(address, Number(port));
  r = await c.post("/pair-verify", await pp.buildPairVerifyM1(), TLV8);
  await pp.parsePairVerifyM2(r.body);  // checks the accessory's signature with its stored key
  r = await c.post("/pair-verify", await pp.buildPairVerifyM3(), TLV8);
  await pp.parsePairVerifyM4(r.body);
  out.verified = true;
  c.setSessionKeys(pp.getSessionKeys());
  r = await c.get("/info");
  out.info_status = r.statusCode;
  out.info_plist = r.body.slice(0, 8).toString("latin1") === "bplist00";
  r = await c.get("/info");
  out.info_again = r.statusCode;
  c.close();
  console.log(JSON.stringify(out));
}

main().catch((e) => {
  console.log(JSON.stringify({ error: String(e && e.stack ? e.stack : e) }));
  process.exit(1);
});
