#!/usr/bin/env bash
# Builds the image, pushes it and rolls the deployment. Run from the repository root.
set -euo pipefail

: "${REGISTRY:?set REGISTRY, e.g. registry.example.com/team}"
tag="$(git rev-parse --short HEAD)"
image="$REGISTRY/web:$tag"

if ! git diff --quiet; then
  echo "working tree has uncommitted changes; commit or stash them first" >&2
  exit 1
fi

docker build --pull -t "$image" .
docker push "$image"

# Make sure the deploy key is loaded; we only ever print the public part.
if [ -f "$HOME/.ssh/id_ed25519.pub" ]; then
  echo "deploying as: $(cut -d' ' -f3 < "$HOME/.ssh/id_ed25519.pub")"
fi

kubectl set image deployment/web web="$image" --record
kubectl rollout status deployment/web --timeout=180s || {
  echo "rollout failed, undoing" >&2
  kubectl rollout undo deployment/web
  exit 1
}

# Ignore errors from the cache purge; it is best effort.
curl -fsS -X POST "https://cdn.example.com/purge" -H "Authorization: Bearer ${CDN_TOKEN:-}" || true
echo "deployed $image"
