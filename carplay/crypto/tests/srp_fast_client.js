// fast-srp-hap as the SRP-6a client of pair-setup (3072-bit group, SHA-512).
// node srp_fast_client.js USER PASSWORD SALT B A_SECRET [M2]   (values in hexadecimal)
// prints "A=<hex> M1=<hex>"; with M2 it checks the server's proof and prints "M2=ok K=<hex>" (or
// "M2=refused <reason>" and exits 1).
"use strict";
const { SRP, SrpClient } = require("fast-srp-hap");

const [user, password, salt, B, secret, M2] = process.argv.slice(2);
const client = new SrpClient(SRP.params.hap, Buffer.from(salt, "hex"), Buffer.from(user),
                             Buffer.from(password), Buffer.from(secret, "hex"), true);
const A = client.computeA();
client.setB(Buffer.from(B, "hex"));
const M1 = client.computeM1();
console.log(`A=${A.toString("hex")} M1=${M1.toString("hex")}`);
if (M2 !== undefined) {
  try {
    client.checkM2(Buffer.from(M2, "hex"));
  } catch (e) {
    console.log(`M2=refused ${e.message}`);
    process.exit(1);
  }
  console.log(`M2=ok K=${client.computeK().toString("hex")}`);
}
