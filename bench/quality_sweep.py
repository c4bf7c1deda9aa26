#!/usr/bin/env python3
"""Identifications per setting: kestrum over a grid of its settings on a real run, against X!Tandem.

The data: BSA1.mgf (1120 ion-trap CID spectra of an LTQ Orbitrap run of a protein standard mix)
searched against target_decoy.fasta (9,439 proteins and their reversed copies, accessions ending
"_rev"), both made by prepare-peer-data.sh. Each cell of the grid is one kestrum run; it counts
the target PSMs at 1% FDR (and at 5%):

- a PSM is the rank-1 hit of a spectrum: every hit with the spectrum's best score (kestrum: the
  smallest distance; X!Tandem: the smallest expect value). A spectrum is a target PSM when each
  of those tied sequences occurs in a target protein, a decoy PSM when any occurs only in decoys
  (so the order of tied hits never decides for the target);
- the PSMs are sorted by score and cut only between distinct scores (equal scores are taken
  together); at each cut FDR = decoys / targets; the count is the most targets at a cut with
  FDR <= 1%. With fewer than 100 targets that admits no decoy: the count is the number of
  targets that score better than the best decoy, so one decoy near the top moves it by several.

The index is built once per index configuration (the settings it depends on, INDEX_KEYS) and
every cell searches it with createOrSearch=0. Runs go in parallel processes with few threads each:
most of a run is loading the database, which is serial.

Usage: quality_sweep.py [--build DIR] [--data DIR] [--jobs N] [--table FILE] [--prepare SCRIPT]
"""

import argparse
import concurrent.futures
import datetime
import math
import os
import re
import shutil
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Makes the peer data and installs the peers from Debian (see --prepare); make bench-peers uses
# it too.
PREPARE = os.path.join(ROOT, "bench", "peers", "prepare-peer-data.sh")
TOLERANCES = ("0.3", "0.4", "0.5", "0.6")
FDRS = (0.01, 0.05)

# The comparison's search: trypsin, one missed cleavage, fixed carbamidomethyl C, 10 ppm
# precursors, b and y ions (as the X!Tandem input of prepare-peer-data.sh), scored by the
# precursor-mass filter (mode 8: every peptide of the precursor window is scored, so each count
# measures the scoring settings and not the index). Every hit is kept (finalRank far above any
# distance): the FDR cut does the selection.
BASE = {
    "programMode": "8",
    "createOrSearch": "0",
    "precursorfilterFileName": "index",
    "sequentialFileName": "index",
    "sequentialBlockSize": "65536",
    "cacheSize": "64",
    "numberOfSpectraLoaded": "0",
    "enzyme": "0",
    "missedCleavageSites": "1",
    "afterFirstMethionineInProtein": "0",
    "pepMinMass": "500",
    "pepMaxMass": "4000",
    "minPeptideLength": "5",
    "maxPeptideLength": "40",
    "fixedPTMs": "C(Carbamidomethyl)57.021464",
    "variablePTMs": "",
    "maxVariableModificationsPerSpectrum": "0",
    "queryPhasePTMsEnabled": "0",
    "rerankingPhasePTMsEnabled": "0",
    "massErrorTolerance": "0.4",
    "precursorUnits": "0",
    "precursorMassTolerance": "10",
    "peakSelectionHeuristic": "0",
    "maxQueryPeaks": "100",
    "peaksInWindow": "10",
    "peakSelectionWindow": "100",
    "minPeaks": "10",
    "minPeakMass": "100",
    "maxPeakMass": "2000",
    "ionTypes": "2",
    "distanceType": "1",
    "distanceWeight": "0.5",
    "distanceModifier": "0",
    "secondaryDistanceType": "1",
    "secondaryDistanceWeight": "0.5",
    "powPrecision": "100",
    "indexOfRoot": "1",
    "enabledHPmatch": "0",
    "queryType": "1",
    "kNN": "20",
    "numOfUsedkNN": "20",
    "finalRank": "1000",
    "bestPeptides": "5",
    "reportPeptides": "5",
    "enableClustering": "0",
    "singlePeptides": "0",
    "proteinScore": "0",
    "limit": "1",
    "coverage": "0",
    "xproteinScore": "0",
    "xlimit": "1",
    "xcoverage": "0",
    "generateHTMLReport": "0",
    "overwriteReports": "1",
    "generateMoreIdXMLFiles": "0",
    "validationMode": "0",
}

# What an index is built from, or what a search-only run may check it against (the distance and
# its parameters): a run that changes none of these searches an index built before.
INDEX_KEYS = (
    "programMode", "fastaSrc", "enzyme", "missedCleavageSites", "afterFirstMethionineInProtein",
    "pepMinMass", "pepMaxMass", "minPeptideLength", "maxPeptideLength", "fixedPTMs",
    "distanceType", "distanceWeight", "distanceModifier", "indexOfRoot", "powPrecision",
    "sequentialBlockSize", "sequentialFileName", "precursorfilterFileName",
)

DISTANCES = {"0": "Hausdorff", "1": "angle", "2": "Hausdorff+precursor", "3": "angle+precursor",
             "4": "hyperscore", "5": "hyperscore+precursor", "6": "shared peaks"}
IONS = {"0": "y", "1": "b", "2": "b y", "3": "a", "4": "y b a", "7": "y++", "8": "y b y++"}


def peaks(heuristic, top=None, per_window=None, window=None):
    """Settings and label of a peak selection (peakSelectionHeuristic 0, 1 or 2)."""
    s = {"peakSelectionHeuristic": str(heuristic)}
    if heuristic == 0:
        s["maxQueryPeaks"] = str(top)
        return s, f"top {top}"
    s["peaksInWindow"], s["peakSelectionWindow"] = str(per_window), str(window)
    if heuristic == 1:
        return s, f"{per_window} per {window} Th"
    s["maxQueryPeaks"] = str(top)
    return s, f"{per_window} per {window} Th, top {top}"


def scoring(distance, weight=None, root=None, match=None):
    """Settings and label of the scoring distance of mode 8 (the secondary distance)."""
    s = {"secondaryDistanceType": distance}
    label = DISTANCES[distance]
    if weight is not None:
        s["secondaryDistanceWeight"] = weight
        label += f" w {weight}"
    if root is not None:
        s["indexOfRoot"], s["enabledHPmatch"] = root, match
        label += f" root {root}{', match' if match == '1' else ''}"
    return s, label


PEAK_SELECTIONS = [
    peaks(0, top=25), peaks(0, top=50), peaks(0, top=100), peaks(0, top=200),
    peaks(1, per_window=3, window=100), peaks(1, per_window=5, window=100),
    peaks(1, per_window=8, window=100), peaks(1, per_window=10, window=100),
    peaks(1, per_window=12, window=100), peaks(1, per_window=15, window=100),
    peaks(1, per_window=5, window=50), peaks(1, per_window=20, window=200),
    peaks(2, top=50, per_window=10, window=100),
]
WINDOW = peaks(1, per_window=10, window=100)
ANGLE, HYPERSCORE, SHARED = scoring("1"), scoring("4"), scoring("6")
HAUSDORFF, HAUSDORFF_8 = scoring("0"), scoring("0", root="8", match="1")
# The demo's scoring: the Hausdorff distance, indexOfRoot 8, enabledHPmatch 1, y, b and y++ ions,
# 12 peaks per 100 m/z.
WINDOW_12 = peaks(1, per_window=12, window=100)
CHOSEN = ({**HAUSDORFF_8[0], "ionTypes": "8", **WINDOW_12[0]}, "demo's Hausdorff")
CHOSEN_NOTE = f"demo's Hausdorff: {HAUSDORFF_8[1]}, ions {IONS['8']}, {WINDOW_12[1]}"


def grid():
    """Sections of (title, [(label, settings over BASE)]); each row runs at every TOLERANCES."""
    sections = []

    rows = []
    for ds, dl in (ANGLE, HYPERSCORE, SHARED, HAUSDORFF, HAUSDORFF_8):
        for ps, pl in PEAK_SELECTIONS:
            rows.append((f"{dl}, {pl}", {**ds, **ps}))
    sections.append(("Scoring distance (secondaryDistanceType) x peak selection "
                     "(peakSelectionHeuristic and its counts)", rows))

    rows = []
    for (ds, dl), ions in [((d, l), i) for d, l in (ANGLE, HAUSDORFF_8) for i in IONS] + \
            [((d, l), i) for d, l in (HYPERSCORE, SHARED) for i in ("2", "0", "8")]:
        rows.append((f"{dl}, ions {IONS[ions]}", {**ds, **WINDOW[0], "ionTypes": ions}))
    for ps, pl in (peaks(0, top=50), peaks(0, top=100), peaks(1, per_window=5, window=100),
                   peaks(1, per_window=8, window=100), peaks(1, per_window=12, window=100)):
        rows.append((f"{ANGLE[1]}, ions {IONS['8']}, {pl}", {**ANGLE[0], **ps, "ionTypes": "8"}))
    sections.append((f"Ion types (ionTypes), {WINDOW[1]} unless given", rows))

    rows = []
    for root in ("4", "8", "16"):
        ds, dl = scoring("0", root=root, match="1")
        for ps, pl in [peaks(1, per_window=k, window=100) for k in (6, 8, 10, 12, 15)] + \
                [peaks(1, per_window=5, window=50), peaks(1, per_window=20, window=200),
                 peaks(0, top=50), peaks(0, top=100)]:
            rows.append((f"{dl}, {pl}", {**ds, **ps, "ionTypes": "8"}))
    sections.append((f"Hausdorff with y, b and y++ ions (ionTypes 8): indexOfRoot x peak "
                     "selection", rows))

    rows = []
    for ds, dl in ((ANGLE[0], f"{ANGLE[1]}, {WINDOW[1]}"),
                   (HYPERSCORE[0], f"{HYPERSCORE[1]}, {WINDOW[1]}"),
                   ({**HAUSDORFF_8[0], **WINDOW[0]}, f"{HAUSDORFF_8[1]}, {WINDOW[1]}"), CHOSEN):
        for low, high in (("100", "2000"), ("150", "2000"), ("200", "2000"), ("100", "800"),
                          ("200", "800")):
            rows.append((f"{dl}, {low} to {high} m/z",
                         {**WINDOW[0], **ds, "minPeakMass": low, "maxPeakMass": high}))
    sections.append((f"Peak m/z range (minPeakMass, maxPeakMass)\n({CHOSEN_NOTE})", rows))

    rows = []
    for root in ("1", "2", "4", "8", "16"):
        for match in ("0", "1"):
            ds, dl = scoring("0", root=root, match=match)
            rows.append((dl, {**ds, **WINDOW[0]}))
    for precision in ("0", "1000"):
        rows.append((f"{HAUSDORFF_8[1]}, powPrecision {precision}",
                     {**HAUSDORFF_8[0], **WINDOW[0], "powPrecision": precision}))
    sections.append((f"Hausdorff: indexOfRoot, enabledHPmatch, powPrecision (100 unless "
                     f"given), {WINDOW[1]}", rows))

    rows = []
    for d in ("3", "5", "2"):
        for w in ("0", "0.5", "1"):
            ds, dl = scoring(d, weight=w)
            rows.append((dl, {**ds, **WINDOW[0]}))
    sections.append((f"With the precursor term (secondaryDistanceWeight), {WINDOW[1]}", rows))

    rows = []
    for k, used in (("1", "1"), ("100", "100")):
        rows.append((f"mode 8, hyperscore, kNN {k}, numOfUsedkNN {used}",
                     {**HYPERSCORE[0], **WINDOW[0], "kNN": k, "numOfUsedkNN": used}))
    for k, used in (("1", "1"), ("20", "20")):
        rows.append((f"mode 0, {CHOSEN[1]} as index and rescoring distance, kNN {k}",
                     {**CHOSEN[0], "programMode": "0", "distanceType": "0", "kNN": k,
                      "numOfUsedkNN": used}))
    for primary, settings in (("4", (("1", "1"), ("20", "20"))),
                              ("6", (("1", "1"), ("20", "20"))),
                              ("1", (("1", "1"), ("5", "5"), ("20", "20"), ("20", "5"),
                                     ("100", "100"))),
                              ("0", (("1", "1"), ("5", "5"), ("20", "20"), ("20", "5"),
                                     ("100", "100")))):
        for k, used in settings:
            for refine in ("0", "1"):
                rows.append((f"index {DISTANCES[primary]}, kNN {k}, numOfUsedkNN {used}, "
                             f"refinement {'on' if refine == '0' else 'off'}",
                             {**HYPERSCORE[0], **WINDOW[0], "programMode": "0",
                              "distanceType": primary, "kNN": k, "numOfUsedkNN": used,
                              "singlePeptides": refine}))
    sections.append(("kNN, numOfUsedkNN; mode 0 (sequential file): candidates by the index "
                     "distance (distanceType),\nrescored by the hyperscore with "
                     f"{WINDOW[1]} unless given ({CHOSEN_NOTE})", rows))
    return sections


# ---------------------------------------------------------------------------------------------
# Counting

def fdr_cut(psms, fdr):
    """(targets, score) at the loosest cut of (score, is_decoy) PSMs whose decoys / targets is
    at most fdr: smaller scores better, equal scores on the same side of every cut."""
    psms = sorted(psms)
    best = targets = decoys = 0
    cut = None
    i = 0
    while i < len(psms):
        j = i
        while j < len(psms) and psms[j][0] == psms[i][0]:
            decoys += psms[j][1]
            targets += not psms[j][1]
            j += 1
        if targets and decoys <= fdr * targets:
            best, cut = targets, psms[i][0]
        i = j
    return best, cut


def psm(score_hits):
    """(score, is_decoy) of a spectrum from its (score, sequence, [accessions]) hits, or None."""
    if not score_hits:
        return None
    best = min(h[0] for h in score_hits)
    if math.isnan(best):
        return None
    target = {}
    for score, sequence, accessions in score_hits:
        if score == best:
            in_target = any(not a.endswith("_rev") for a in accessions)
            target[sequence] = target.get(sequence, False) or in_target
    return best, not all(target.values())


def kestrum_psms(idxml):
    root = ET.parse(idxml).getroot()
    accession = {p.get("id"): p.get("accession") for p in root.iter("ProteinHit")}
    out = []
    for identification in root.iter("PeptideIdentification"):
        hits = [(float(h.get("score")), h.get("sequence"),
                 [accession[r] for r in (h.get("protein_refs") or "").split()])
                for h in identification.iter("PeptideHit")]
        p = psm(hits)
        if p is not None:
            out.append(p)
    return out


def tandem_psms(output):
    out = []
    for group in ET.parse(output).getroot().iter("group"):
        if group.get("type") != "model":
            continue
        hits = []
        for protein in group.iter("protein"):
            accession = (protein.get("label") or "").split(" ")[0]
            for domain in protein.iter("domain"):
                hits.append((float(domain.get("expect")), domain.get("seq"), [accession]))
        p = psm(hits)
        if p is not None:
            out.append(p)
    return out


# ---------------------------------------------------------------------------------------------
# Runs

def write_settings(path, settings):
    with open(path, "w") as f:
        for key, value in settings.items():
            f.write(f"{key}={value}\n")


def read_settings(path):
    """key=value lines of a settings file, later lines winning ('#' starts a comment)."""
    settings = {}
    for line in open(path):
        line = line.split("#", 1)[0].strip()
        if "=" in line:
            key, value = line.split("=", 1)
            settings[key.strip()] = value.strip()
    return settings


def run(program, settings_path, threads, cwd):
    result = subprocess.run([program, settings_path, str(threads)], cwd=cwd,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        lines = result.stdout.strip().splitlines()
        raise RuntimeError(f"{settings_path}: exit {result.returncode}: "
                           f"{lines[-1] if lines else ''}")


class cSweep:
    def __init__(self, program, data, work, jobs, threads):
        self.program, self.data, self.work = program, data, work
        self.jobs, self.threads = jobs, threads
        self.indexes = {}  # index key -> index folder

    def inputs(self, settings):
        """The settings searching the target-decoy database."""
        return {**settings, "fastaSrc": os.path.join(self.data, "target_decoy.fasta")}

    def index_for(self, settings):
        key = tuple(settings.get(k, "") for k in INDEX_KEYS)
        if key not in self.indexes:
            self.indexes[key] = os.path.join(self.work, f"index-{len(self.indexes)}")
        return key, self.indexes[key]

    def build(self, settings_list):
        """Builds every index the settings need, in parallel."""
        todo = {}
        for settings in settings_list:
            key, folder = self.index_for(settings)
            if folder not in todo:
                todo[folder] = settings
        with concurrent.futures.ThreadPoolExecutor(self.jobs) as pool:
            futures = []
            for folder, settings in todo.items():
                shutil.rmtree(folder, ignore_errors=True)
                os.makedirs(folder)
                s = {**settings, "createOrSearch": "1", "indexDir": folder,
                     "mgfFile": os.path.join(self.data, "BSA1.mgf"),
                     "simpleReportFile": os.path.join(folder, "build.txt")}
                path = os.path.join(folder, "build.settings")
                write_settings(path, s)
                futures.append(pool.submit(run, self.program, path, self.threads, folder))
            for f in futures:
                f.result()

    def search(self, name, settings):
        """(targets, cut score) at each of FDRS of one search-only run."""
        _, folder = self.index_for(settings)
        rundir = os.path.join(self.work, "runs", name)
        os.makedirs(rundir, exist_ok=True)
        # The idXML is named after the MGF file and written to the index folder.
        mgf = os.path.join(rundir, f"{name}.mgf")
        if not os.path.lexists(mgf):
            os.symlink(os.path.join(self.data, "BSA1.mgf"), mgf)
        s = {**settings, "createOrSearch": "0", "indexDir": folder, "mgfFile": mgf,
             "simpleReportFile": os.path.join(rundir, "report.txt")}
        path = os.path.join(rundir, "search.settings")
        write_settings(path, s)
        run(self.program, path, self.threads, rundir)
        idxml = os.path.join(folder, f"{name}.IdXML")
        psms = kestrum_psms(idxml)
        os.remove(idxml)
        shutil.rmtree(rundir)
        return [fdr_cut(psms, fdr) for fdr in FDRS]

    def tandem(self, tolerance, threads):
        """X!Tandem's (targets, cut score) at each of FDRS, its comparison input at one fragment
        tolerance; and the version line it prints."""
        source = os.path.join(self.data, f"tandem-BSA1-{threads}.xml")
        if not os.path.exists(source):
            source = os.path.join(self.data, "tandem-BSA1-1.xml")
        text = open(source).read()
        output = os.path.join(self.work, f"tandem-{tolerance}.out.xml")
        text = re.sub(r'(label="output, path">)[^<]*', lambda m: m.group(1) + output, text)
        text = re.sub(r'(label="spectrum, threads">)[^<]*', lambda m: m.group(1) + str(threads),
                      text)
        text = re.sub(r'(label="spectrum, fragment monoisotopic mass error">)[^<]*',
                      lambda m: m.group(1) + tolerance, text)
        path = os.path.join(self.work, f"tandem-{tolerance}.xml")
        open(path, "w").write(text)
        printed = subprocess.run(["tandem", path], check=True, stdout=subprocess.PIPE,
                                 text=True).stdout
        version = next((l.strip() for l in printed.splitlines() if "TANDEM" in l), "X!Tandem")
        psms = tandem_psms(output)
        return [fdr_cut(psms, fdr) for fdr in FDRS], version


def prepare_data(data, prepare):
    needed = ("BSA1.mgf", "target_decoy.fasta", "tandem-BSA1-1.xml")
    if all(os.path.exists(os.path.join(data, f)) for f in needed) and shutil.which("tandem"):
        return
    if not os.path.exists(prepare):
        sys.exit(f"The peer data or X!Tandem is missing ({data}) and {prepare} is not there to "
                 "make them.")
    print(f"Preparing the peer data in {data} ...", flush=True)
    subprocess.run(["bash", prepare, data], check=True)


def commit():
    def git(*args):
        return subprocess.run(["git", "-C", ROOT, *args], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True).stdout.strip()
    head = git("rev-parse", "--short", "HEAD") or "unknown"
    return head + ("-dirty" if git("status", "--porcelain", "--untracked-files=no") else "")


def table(sections, counts, tandem, demo, header_lines):
    """The sweep's table: per row the 1% and the 5% FDR counts at every tolerance; X!Tandem and
    the cut distances of the demo's own tolerance beside the demo's row."""
    width = max(len(label) for _, rows in sections for label, _ in rows) + 1
    columns = len(TOLERANCES)
    head = (" " * width + f"{'at 1% FDR':^{6 * columns}}  {'at 5% FDR':^{6 * columns}}\n" +
            " " * width + "".join(f"{t:>6}" for t in TOLERANCES) + "  " +
            "".join(f"{t:>6}" for t in TOLERANCES))

    def line(label, cells):
        return (f"{label:<{width}}" + "".join(f"{c[0][0]:>6}" for c in cells) + "  " +
                "".join(f"{c[1][0]:>6}" for c in cells))

    lines = list(header_lines)
    i = 0
    for title, rows in sections:
        lines += ["", f"== {title}", head]
        for label, settings in rows:
            cells = counts[i:i + columns]
            i += columns
            if settings is not demo:
                lines.append(line(label, cells))
                continue
            lines.append(line("X!Tandem", [tandem[t] for t in TOLERANCES]))
            lines.append(line(label, cells))
            own = demo.get("massErrorTolerance")
            if own in TOLERANCES:
                cuts = [f"{c[1]:.4f}" if c[1] is not None else "none"
                        for c in cells[TOLERANCES.index(own)]]
                lines.append(f"  (at its own {own} Da the 1% and the 5% cuts lie at distance "
                             f"{cuts[0]} and {cuts[1]})")
    return "".join(l.rstrip() + "\n" for l in "\n".join(lines).split("\n"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--data", help="peer data folder (default: <build>/peer-data, "
                        "prepared when missing)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count(),
                        help="runs at once (default: one per core)")
    parser.add_argument("--table", default=os.path.join(ROOT, "bench", "quality_sweep.txt"),
                        help="where the table is written besides standard output")
    parser.add_argument("--prepare", default=PREPARE, help="the script that makes the peer data")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    program = os.path.join(build, "app", "kestrum")
    if not os.access(program, os.X_OK):
        sys.exit(f"{program} is not built: run 'make' first.")
    data = os.path.abspath(args.data or os.path.join(build, "peer-data"))
    prepare_data(data, args.prepare)
    work = os.path.join(build, "bench-quality")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    cores = os.cpu_count()
    jobs = max(1, min(args.jobs, cores))
    threads = max(1, cores // jobs)
    sweep = cSweep(program, data, work, jobs, threads)
    started = time.time()

    tandem = {}
    for t in TOLERANCES:
        tandem[t], version = sweep.tandem(t, cores)

    # The demo's settings with every hit kept: the cut lines show where its finalRank belongs.
    demo = read_settings(os.path.join(ROOT, "examples", "demo", "demo.settings"))
    demo.update({"generateHTMLReport": "0", "overwriteReports": "1", "finalRank": "1000"})
    sections = [(f"{version} and the demo's settings (examples/demo/demo.settings, every hit "
                 "kept)", [("demo.settings", demo)])] + grid()

    cells = []
    for title, rows in sections:
        for label, overrides in rows:
            base = overrides if overrides is demo else {**BASE, **overrides}
            for t in TOLERANCES:
                cells.append(sweep.inputs({**base, "massErrorTolerance": t}))
    sweep.build(cells)
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        counts = list(pool.map(lambda c: sweep.search(f"c{c[0]}", c[1]), enumerate(cells)))
    elapsed = time.time() - started

    header = [
        "Identifications by setting (bench/quality_sweep.py): target PSMs at 1% and 5% FDR, rank-1 "
        "hit per spectrum,",
        "decoys counted, equal scores cut together. Below 100 targets 1% admits no decoy: one "
        "decoy moves a count.",
        "BSA1.mgf (1120 spectra) against target_decoy.fasta (18,878 entries, decoys _rev): "
        "trypsin, 1 missed cleavage,",
        "fixed carbamidomethyl C, 10 ppm. Unless a row says otherwise: mode 8 (every peptide of "
        "the precursor window",
        "scored), b and y ions, peaks 100 to 2000 m/z. Columns: fragment tolerance "
        "(massErrorTolerance, Da).",
        "X!Tandem: its comparison input of prepare-peer-data.sh at each tolerance.",
        f"{datetime.date.today().isoformat()}, commit {commit()}: {len(cells)} kestrum runs "
        f"({len(sweep.indexes)} index builds), {jobs} at a time with {threads} thread(s) each, "
        f"{elapsed:.0f} s on {cores} cores.",
    ]
    text = table(sections, counts, tandem, demo, header)
    print(text, end="")
    with open(args.table, "w") as f:
        f.write(text)


if __name__ == "__main__":
    try:
        main()
    except (RuntimeError, OSError, subprocess.CalledProcessError) as error:
        sys.exit(str(error))
