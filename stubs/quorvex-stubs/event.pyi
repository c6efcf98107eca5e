# WebSocket streams: their function and classes are added as they land.
