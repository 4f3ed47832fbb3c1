#!/usr/bin/python3
"""Renders a PLY mesh with per-vertex colours (as SpectrumInfo --export writes it) to a PNG picture.

Needs only numpy: a small z-buffer rasteriser with orthographic or perspective projection, flat or
Gouraud shading of the vertex colours under a head light, and a PNG written with zlib and struct.

    /usr/bin/python3 Tools/render_eigenfunction.py mode5.ply mode5.png --azimuth 30 --elevation 35
"""

import argparse
import struct
import zlib

import numpy as np

PLY_TYPES = {"char": "i1", "int8": "i1", "uchar": "u1", "uint8": "u1", "short": "i2", "int16": "i2",
             "ushort": "u2", "uint16": "u2", "int": "i4", "int32": "i4", "uint": "u4", "uint32": "u4",
             "float": "f4", "float32": "f4", "double": "f8", "float64": "f8"}


def read_ply(path):
    """Returns (positions (n, 3), colours (n, 3) in [0, 1], triangles (t, 3)) of a triangle mesh."""
    with open(path, "rb") as stream:
        data = stream.read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    elements, encoding = [], None
    for line in data[:end].decode("ascii").splitlines():
        words = line.split()
        if words[:1] == ["format"]:
            encoding = words[1]
        elif words[:1] == ["element"]:
            elements.append((words[1], int(words[2]), []))
        elif words[:1] == ["property"]:
            elements[-1][2].append((words[-1], words[1:-1]))
    if encoding not in ("ascii", "binary_little_endian", "binary_big_endian"):
        raise ValueError(f"{path}: unknown PLY format {encoding}")
    order = ">" if encoding == "binary_big_endian" else "<"
    tokens = iter(data[end:].split()) if encoding == "ascii" else None
    offset, values = end, {}

    def take(kind):
        nonlocal offset
        if tokens is not None:
            return float(next(tokens))
        dtype = np.dtype(order + PLY_TYPES[kind])
        value = np.frombuffer(data, dtype, 1, offset)[0]
        offset += dtype.itemsize
        return value

    for name, count, properties in elements:
        if encoding != "ascii" and all(kind[0] != "list" for _, kind in properties):
            dtype = np.dtype([(prop, order + PLY_TYPES[kind[0]]) for prop, kind in properties])
            values[name] = np.frombuffer(data, dtype, count, offset)
            offset += dtype.itemsize * count
            continue
        rows = []
        for _ in range(count):
            row = {}
            for prop, kind in properties:
                if kind[0] == "list":
                    row[prop] = [take(kind[2]) for _ in range(int(take(kind[1])))]
                else:
                    row[prop] = take(kind[0])
            rows.append(row)
        values[name] = rows

    def column(element, prop):
        table = values[element]
        return np.array(table[prop] if isinstance(table, np.ndarray) else [row[prop] for row in table], float)

    positions = np.stack([column("vertex", axis) for axis in "xyz"], axis=1)
    colours = np.stack([column("vertex", channel) for channel in ("red", "green", "blue")], axis=1) / 255.0
    triangles = np.array([face["vertex_indices"] for face in values["face"]], dtype=np.int64)
    return positions, colours, triangles


def write_png(path, image):
    """Writes an (h, w, 3) uint8 image as an 8-bit RGB PNG."""
    height, width, _ = image.shape
    # Filter type 2 ("up") on every row: smooth shading turns into small differences that compress well.
    previous = np.vstack([np.zeros((1, width, 3), np.uint8), image[:-1]])
    filtered = ((image.astype(np.int16) - previous) % 256).astype(np.uint8)
    raw = b"".join(b"\2" + filtered[y].tobytes() for y in range(height))

    def chunk(kind, payload):
        return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload))

    with open(path, "wb") as stream:
        stream.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                     + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def render(positions, colours, triangles, width, height, azimuth, elevation, perspective, shading):
    """Returns an (height, width, 3) float image of the mesh seen from the given direction."""
    a, e = np.radians(azimuth), np.radians(elevation)
    # Camera axes: right, up and towards the viewer.
    back = np.array([np.cos(e) * np.sin(a), -np.cos(e) * np.cos(a), np.sin(e)])
    right = np.cross([0.0, 0.0, 1.0], back)
    right /= np.linalg.norm(right)
    up = np.cross(back, right)
    centred = positions - (positions.min(axis=0) + positions.max(axis=0)) / 2
    radius = np.linalg.norm(centred, axis=1).max()
    view = centred @ np.stack([right, up, back], axis=1) / radius  # inside the unit ball
    x, y, depth = view[:, 0], view[:, 1], view[:, 2]
    if perspective:
        distance = 3.0
        x, y = x * distance / (distance - depth), y * distance / (distance - depth)
    scale = 0.9 * min(width, height) / 2 / max(np.abs(x).max(), np.abs(y).max())
    screen = np.stack([width / 2 + scale * x, height / 2 - scale * y], axis=1)

    corners = view[triangles]
    normals = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
    normals /= np.maximum(np.linalg.norm(normals, axis=1, keepdims=True), 1e-300)
    # Two-sided head light: faces are lit by |n·view| so that the orientation does not matter.
    face_light = 0.35 + 0.65 * np.abs(normals[:, 2])
    vertex_normals = np.zeros_like(view)
    for k in range(3):
        np.add.at(vertex_normals, triangles[:, k], normals)
    vertex_normals /= np.maximum(np.linalg.norm(vertex_normals, axis=1, keepdims=True), 1e-300)
    vertex_light = 0.35 + 0.65 * np.abs(vertex_normals[:, 2])

    image = np.ones((height, width, 3))
    zbuffer = np.full((height, width), -np.inf)
    for t, (i, j, k) in enumerate(triangles):
        p = screen[[i, j, k]]
        x0, y0 = np.floor(p.min(axis=0)).astype(int)
        x1, y1 = np.ceil(p.max(axis=0)).astype(int)
        x0, y0, x1, y1 = max(x0, 0), max(y0, 0), min(x1, width - 1), min(y1, height - 1)
        if x0 > x1 or y0 > y1:
            continue
        area = (p[1, 0] - p[0, 0]) * (p[2, 1] - p[0, 1]) - (p[2, 0] - p[0, 0]) * (p[1, 1] - p[0, 1])
        if abs(area) < 1e-12:
            continue
        px, py = np.meshgrid(np.arange(x0, x1 + 1) + 0.5, np.arange(y0, y1 + 1) + 0.5)
        w1 = ((px - p[0, 0]) * (p[2, 1] - p[0, 1]) - (p[2, 0] - p[0, 0]) * (py - p[0, 1])) / area
        w2 = ((p[1, 0] - p[0, 0]) * (py - p[0, 1]) - (px - p[0, 0]) * (p[1, 1] - p[0, 1])) / area
        w0 = 1 - w1 - w2
        inside = (w0 >= 0) & (w1 >= 0) & (w2 >= 0)
        z = w0 * depth[i] + w1 * depth[j] + w2 * depth[k]
        window = zbuffer[y0:y1 + 1, x0:x1 + 1]
        visible = inside & (z > window)
        if not visible.any():
            continue
        window[visible] = z[visible]
        weights = np.stack([w0[visible], w1[visible], w2[visible]], axis=1)
        if shading == "flat":
            colour = weights @ colours[[i, j, k]] * face_light[t]
        else:
            colour = weights @ (colours[[i, j, k]] * vertex_light[[i, j, k], None])
        image[y0:y1 + 1, x0:x1 + 1][visible] = colour
    return image


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mesh", help="PLY file with x y z and red green blue per vertex")
    parser.add_argument("png", help="output picture")
    parser.add_argument("--size", default="480x360", help="width x height in pixels (default 480x360)")
    parser.add_argument("--azimuth", type=float, default=30.0, help="degrees around the z axis")
    parser.add_argument("--elevation", type=float, default=30.0, help="degrees above the xy plane")
    parser.add_argument("--perspective", action="store_true", help="perspective instead of orthographic")
    parser.add_argument("--shading", choices=("flat", "gouraud"), default="gouraud")
    parser.add_argument("--supersample", type=int, default=3, help="samples per pixel side, for smooth edges")
    options = parser.parse_args()
    width, height = (int(v) for v in options.size.lower().split("x"))
    s = max(1, options.supersample)
    positions, colours, triangles = read_ply(options.mesh)
    image = render(positions, colours, triangles, width * s, height * s, options.azimuth, options.elevation,
                   options.perspective, options.shading)
    image = image.reshape(height, s, width, s, 3).mean(axis=(1, 3))
    write_png(options.png, np.clip(np.round(image * 255), 0, 255).astype(np.uint8))


if __name__ == "__main__":
    main()
