// Checks the manifests of deploy/kubernetes: each object against the Kubernetes API schemas
// (kubernetes-models: types, enumerations, required fields; @kubernetes/client-node's models: no
// field the API does not know), and the Deployment against what the container image is
// (Containerfile, scripts/image): its name, user, port, health check paths, seccomp needs, and a
// grace period above the service's drain. Then it breaks the Deployment in each way of a table
// and expects every break to be found, so that a check that cannot fail shows up.
// Usage: node validate.mjs <source dir>
import { readFileSync, readdirSync, existsSync } from "node:fs";
import { join } from "node:path";
import { parseAllDocuments } from "yaml";
import * as k8s from "@kubernetes/client-node";

const src = process.argv[2];
const manifestDir = join(src, "deploy/kubernetes");

// What the image is, read from the files that make it.
const containerfile = readFileSync(join(src, "Containerfile"), "utf8");
const projectVersion = /^project\(glimpsor VERSION ([0-9.]+)/m.exec(
  readFileSync(join(src, "CMakeLists.txt"), "utf8"))[1];
const [, imageUid, imageGid] = /^USER (\d+):(\d+)$/m.exec(containerfile);
const image = {
  // scripts/image's tag at a release (git describe gives the release tag, v<project version>).
  name: `glimpsor:v${projectVersion}`,
  uid: Number(imageUid),
  gid: Number(imageGid),
  port: Number(/^EXPOSE (\d+)$/m.exec(containerfile)[1]),
  healthCheckReady: /^HEALTHCHECK[\s\S]*?--ready/m.test(containerfile) &&
    readFileSync(join(src, "deploy/container/entrypoint"), "utf8").includes("/ready"),
  seccompProfile: "seccomp.json",
};
if (!image.healthCheckReady) throw new Error("the image's health check is not on /ready");
if (!existsSync(join(src, "deploy/container", image.seccompProfile))) {
  throw new Error(`deploy/container/${image.seccompProfile} is missing`);
}

async function schemaProblems(doc) {
  const [group, version] = doc.apiVersion.includes("/") ? doc.apiVersion.split("/") : ["", doc.apiVersion];
  const modelPath = ["kubernetes-models", group, version, doc.kind].filter(Boolean).join("/");
  let Model;
  try {
    Model = (await import(modelPath))[doc.kind];
  } catch {
    return [`no schema for ${doc.apiVersion} ${doc.kind}`];
  }
  try {
    new Model(doc).validate();
    return [];
  } catch (e) {
    return [e.message];
  }
}

// Fields the API does not know, found by walking the value along the client's model types.
function unknownFields(value, type, path, out) {
  if (value === null || value === undefined) return out;
  let m;
  if ((m = /^Array<(.+)>$/.exec(type))) {
    if (Array.isArray(value)) value.forEach((v, i) => unknownFields(v, m[1], `${path}[${i}]`, out));
    return out;
  }
  if ((m = /^\{ \[key: string\]: (.+); \}$/.exec(type))) {
    for (const [k, v] of Object.entries(value)) unknownFields(v, m[1], `${path}.${k}`, out);
    return out;
  }
  const model = k8s[type];
  // Plain values (text, numbers, IntOrString, quantities) and values of the wrong kind, which the
  // schema check reports.
  if (typeof model?.getAttributeTypeMap !== "function" || typeof value !== "object" ||
      Array.isArray(value)) {
    return out;
  }
  const fields = new Map(model.getAttributeTypeMap().map((a) => [a.baseName, a.type]));
  for (const [k, v] of Object.entries(value)) {
    if (fields.has(k)) unknownFields(v, fields.get(k), `${path}.${k}`, out);
    else out.push(`${path}.${k}: unknown field`);
  }
  return out;
}

function modelType(doc) {
  const version = doc.apiVersion.split("/").pop();
  return version[0].toUpperCase() + version.slice(1) + doc.kind;
}

function seconds(duration) {
  const m = /^(\d+)s$/.exec(duration ?? "");
  return m ? Number(m[1]) : NaN;
}

// The Deployment against the image, and the other objects against the Deployment.
function consistencyProblems(docs) {
  const out = [];
  const dep = docs.find((d) => d.kind === "Deployment");
  if (!dep) return ["no Deployment"];
  const pod = dep.spec?.template?.spec ?? {};
  const c = (pod.containers ?? [])[0] ?? {};
  const env = Object.fromEntries((c.env ?? []).map((e) => [e.name, e.value]));
  const sc = pod.securityContext ?? {};
  const need = (ok, what) => ok || out.push(what);
  need(c.image === image.name, `image ${c.image}, not the one scripts/image builds (${image.name})`);
  need(sc.runAsNonRoot === true, "runAsNonRoot is not true");
  need(sc.runAsUser === image.uid, `runAsUser ${sc.runAsUser}, the image's user is ${image.uid}`);
  need(sc.runAsGroup === image.gid, `runAsGroup ${sc.runAsGroup}, the image's group is ${image.gid}`);
  need(sc.seccompProfile?.type === "Localhost" &&
       sc.seccompProfile?.localhostProfile?.split("/").pop() === image.seccompProfile,
       `seccomp profile ${JSON.stringify(sc.seccompProfile)}, not the shipped Localhost one`);
  need(!JSON.stringify(c).includes("--no-sandbox"), "Chromium's sandbox is turned off");
  const port = (c.ports ?? []).find((p) => p.containerPort === image.port);
  need(port, `no container port ${image.port}`);
  const listen = (env.GLIMPSOR_SERVER_ADDRESS ?? ":15080").split(",")[0].split(":").pop();
  need(Number(listen) === image.port, `the service listens on ${listen}, the image exposes ${image.port}`);
  for (const [probe, path] of [["readinessProbe", "/ready"], ["livenessProbe", "/health"]]) {
    const get = c[probe]?.httpGet;
    need(get?.path === path && (get.port === port?.name || get.port === image.port),
         `${probe} is not GET ${path} on the service's port`);
  }
  const drain = seconds(env.GLIMPSOR_SHUTDOWN_TIMEOUT ?? "2s");
  const pause = c.lifecycle?.preStop?.exec?.command?.[0] === "sleep"
    ? Number(c.lifecycle.preStop.exec.command[1]) : 0;
  need(pod.terminationGracePeriodSeconds > 2 * drain + pause,
       `terminationGracePeriodSeconds ${pod.terminationGracePeriodSeconds} leaves no room for the ` +
       `drain (2 x ${drain} s) and the preStop pause (${pause} s)`);
  const labels = dep.spec?.template?.metadata?.labels ?? {};
  for (const d of docs) {
    if (d.kind === "Service") {
      const sel = Object.entries(d.spec?.selector ?? {});
      need(sel.length > 0 && sel.every(([k, v]) => labels[k] === v), "the Service selects no pod of the Deployment");
      for (const p of d.spec?.ports ?? []) {
        need(p.targetPort === port?.name || p.targetPort === image.port, `Service port ${p.name} targets ${p.targetPort}`);
      }
    }
    if (d.kind === "HorizontalPodAutoscaler") {
      const t = d.spec?.scaleTargetRef ?? {};
      need(t.kind === "Deployment" && t.name === dep.metadata?.name, "the autoscaler scales another object");
    }
  }
  return out;
}

async function check(docs) {
  const problems = [];
  for (const doc of docs) {
    const where = `${doc.kind} ${doc.metadata?.name}`;
    for (const p of await schemaProblems(doc)) problems.push(`${where}: ${p}`);
    for (const p of unknownFields(doc, modelType(doc), "", [])) problems.push(`${where}: ${p}`);
  }
  return problems.concat(consistencyProblems(docs));
}

const docs = [];
for (const file of readdirSync(manifestDir).filter((f) => f.endsWith(".yaml")).sort()) {
  for (const d of parseAllDocuments(readFileSync(join(manifestDir, file), "utf8"))) {
    if (d.errors.length) throw new Error(`${file}: ${d.errors[0].message}`);
    if (d.contents) docs.push(d.toJS());
  }
}
console.log(`${docs.length} objects: ${docs.map((d) => `${d.apiVersion} ${d.kind}`).join(", ")}`);
let failed = 0;
const problems = await check(docs);
for (const p of problems) console.log(`problem: ${p}`);
failed += problems.length;

// Each of these breaks the Deployment; every one must be found.
const podOf = (docs) => docs.find((d) => d.kind === "Deployment").spec.template.spec;
const breaks = [
  ["a misspelt field", (ds) => { podOf(ds).containers[0].securityContext.runAsNonroot = true; }],
  ["a field of the wrong type", (ds) => { ds.find((d) => d.kind === "Deployment").spec.replicas = "two"; }],
  ["a value outside its enumeration", (ds) => { podOf(ds).securityContext.seccompProfile.type = "Custom"; }],
  ["a required field left out", (ds) => { delete podOf(ds).containers[0].name; }],
  ["another image", (ds) => { podOf(ds).containers[0].image = "glimpsor:latest"; }],
  ["root", (ds) => { podOf(ds).securityContext.runAsUser = 0; }],
  ["the runtime's default seccomp profile", (ds) => { podOf(ds).securityContext.seccompProfile = { type: "RuntimeDefault" }; }],
  ["readiness on /health", (ds) => { podOf(ds).containers[0].readinessProbe.httpGet.path = "/health"; }],
  ["another listen port", (ds) => { podOf(ds).containers[0].env.find((e) => e.name === "GLIMPSOR_SERVER_ADDRESS").value = ":8080"; }],
  ["a grace period shorter than the drain", (ds) => { podOf(ds).terminationGracePeriodSeconds = 20; }],
];
for (const [name, apply] of breaks) {
  const broken = structuredClone(docs);
  apply(broken);
  const found = await check(broken);
  if (found.length === 0) {
    console.log(`problem: the check misses ${name}`);
    failed++;
  } else {
    console.log(`found ${name}: ${found[0]}`);
  }
}
if (failed) {
  console.log(`kubernetes manifests: ${failed} problems`);
  process.exit(1);
}
console.log("kubernetes manifests: valid, and consistent with the image");
